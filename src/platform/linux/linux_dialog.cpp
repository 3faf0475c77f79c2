#include "platform/linux/linux_dialog.h"

#include <SDL.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/control_dialog.h"
#include "app/piece_area.h"
#include "audio/platform.h"

namespace {

constexpr int kStillOpen = -1;

const char* const kTitle = "songplayer";
// The piece's title (app/piece_area.h) in the box and on the terminal.
std::string boxText() { return std::string("Playing \"") + pieceTitle() + "\", round and round.\n\nOK stops the music."; }
std::string terminalText() {
  return std::string("songplayer: playing \"") + pieceTitle() +
         "\", round and round.\n"
         "Press Enter to stop (OK). End of input (Ctrl+D), Ctrl+C or closing the terminal also stops it.\n";
}

std::atomic<int> dialogResult{kStillOpen};
std::atomic<bool> boxShowing{false};

// Written once when the dialog ends; polled by the terminal dialog. Made on first use,
// from whichever thread comes first.
struct WakePipe {
  int fds[2] = {-1, -1};
  WakePipe() {
    if (pipe2(fds, O_CLOEXEC) != 0) fds[0] = fds[1] = -1;
  }
};
const WakePipe& wakePipe() {
  static const WakePipe pipe;
  return pipe;
}

// Ends a box that SDL shows from a forked child of this thread: the parent waits for
// that child, so ending it makes SDL return.
void endBoxChildren() {
  const std::string path = "/proc/self/task/" + std::to_string(getpid()) + "/children";
  FILE* file = std::fopen(path.c_str(), "r");
  if (!file) return;
  long child = 0;
  // SIGKILL: the child inherited the blocked closing signals.
  while (std::fscanf(file, "%ld", &child) == 1) kill(static_cast<pid_t>(child), SIGKILL);
  std::fclose(file);
}

// EndDialog: the first end wins.
void endDialog(int result) {
  int expected = kStillOpen;
  if (!dialogResult.compare_exchange_strong(expected, result)) return;
  if (wakePipe().fds[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] ssize_t written = write(wakePipe().fds[1], &byte, 1);
  }
  if (boxShowing.load()) endBoxChildren();
}

// Hands one message to the control dialog's procedure and ends the dialog when it says so.
void deliver(uint32_t message, uintptr_t wParam) {
  const DialogReply reply = controlDialogProc(message, wParam);
  if (reply.end) endDialog(static_cast<int>(reply.endCode));
}

// Returns false when the box could not be shown at all.
bool runBoxDialog() {
  SDL_MessageBoxButtonData button{};
  button.flags = SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT;  // Return selects OK; Escape does nothing
  button.buttonid = kDialogOk;
  button.text = "OK";
  SDL_MessageBoxData box{};
  box.flags = SDL_MESSAGEBOX_INFORMATION;
  box.title = kTitle;
  const std::string text = boxText();
  box.message = text.c_str();
  box.numbuttons = 1;
  box.buttons = &button;
  while (dialogResult.load() == kStillOpen) {
    int pressed = 0;
    boxShowing.store(true);
    const int shown = dialogResult.load() == kStillOpen ? SDL_ShowMessageBox(&box, &pressed) : 0;
    boxShowing.store(false);
    if (dialogResult.load() != kStillOpen) break;
    if (shown != 0) return false;
    if (pressed == kDialogOk) {
      deliver(kMessageCommand, static_cast<uintptr_t>(kDialogOk));
    } else {
      deliver(kMessageClose, 0);  // the window manager closed the box
    }
  }
  return true;
}

void runTerminalDialog() {
  std::fputs(terminalText().c_str(), stdout);
  std::fflush(stdout);
  const int wake = wakePipe().fds[0];
  pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {wake, POLLIN, 0}};
  char bytes[256];
  while (dialogResult.load() == kStillOpen) {
    if (poll(watched, wake >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      deliver(kMessageClose, 0);
      break;
    }
    if (watched[1].revents != 0) break;
    if (watched[0].revents == 0) continue;
    const ssize_t count = read(STDIN_FILENO, bytes, sizeof bytes);
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (count <= 0) {
      deliver(kMessageClose, 0);  // end of input, a closed terminal or no input at all
    } else if (std::memchr(bytes, '\n', static_cast<size_t>(count))) {
      deliver(kMessageCommand, static_cast<uintptr_t>(kDialogOk));  // Enter
    }
    // Anything else, Esc included, is ignored.
  }
}

}  // namespace

bool haveDisplay() {
  static const bool available = [] {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (!(x11 && *x11) && !(wayland && *wayland)) return false;
    return SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
  }();
  return available;
}

int runLinuxDialog() {
  if (dialogResult.load() == kStillOpen) {
    if (!haveDisplay() || !runBoxDialog()) runTerminalDialog();
  }
  return dialogResult.load();
}

void closeLinuxDialog() {
  deliver(kMessageClose, 0);
  // A box may have been about to appear when the dialog ended: keep ending boxes
  // until the main thread is out of SDL.
  while (dialogResult.load() != kStillOpen && boxShowing.load()) {
    endBoxChildren();
    const timespec pause{0, 20000000};
    nanosleep(&pause, nullptr);
  }
}

void showLinuxMessage(const char* text, const char* caption, uint32_t style) {
  // Once the dialog has been closed (a signal during start-up) messages go to stderr.
  // The box counts as showing before the dialog's state is looked at: a close that
  // comes after this look then finds it showing and ends it as soon as it appears
  // (closeLinuxDialog keeps at it while boxShowing is set), however long SDL takes to
  // reach the display first.
  boxShowing.store(true);
  if (dialogResult.load() == kStillOpen && haveDisplay()) {
#ifdef SONG_MESSAGE_BOX_DELAY_MS
    // End-to-end test builds only: widen the gap between the look and the box.
    std::fprintf(stderr, "songplayer: message box in %d ms\n", SONG_MESSAGE_BOX_DELAY_MS);
    const timespec delay{SONG_MESSAGE_BOX_DELAY_MS / 1000, SONG_MESSAGE_BOX_DELAY_MS % 1000 * 1000000L};
    nanosleep(&delay, nullptr);
#endif
    const uint32_t kind = (style & kMessageIconError) ? SDL_MESSAGEBOX_ERROR : SDL_MESSAGEBOX_INFORMATION;
    const int shown = SDL_ShowSimpleMessageBox(kind, caption, text, nullptr);
    boxShowing.store(false);
    if (shown == 0) return;
  }
  boxShowing.store(false);
  std::fprintf(stderr, "%s: %s\n", caption, text);
}
