// The Linux player: plays the built-in song through the default sound output, round
// and round, until its control dialog ends. Exit code 1 when the dialog ended with OK,
// 0 otherwise.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <SDL.h>

#include "app/run_program.h"
#include "platform/linux/linux_platform.h"

int main(int argc, char** argv) {
  if (argc > 1) {
    const bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
    std::fprintf(help ? stdout : stderr,
                 "%susage: songplayer\n"
                 "Plays the built-in song, looping, until its dialog ends: OK (Return) ends with\n"
                 "exit code 1, closing the dialog with 0. Without a display the terminal is the\n"
                 "dialog: Enter is OK; end of input, Ctrl+C, SIGTERM or SIGHUP close it.\n",
                 help ? "" : "songplayer: takes no arguments\n");
    return help ? 0 : 2;
  }
  closeDialogOnSignals();
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  const uint32_t exitCode = runProgram(linuxPlatform());
  // Like ExitProcess: nothing is stopped or freed, the sound ends with the process.
  std::fflush(nullptr);
  std::_Exit(static_cast<int>(exitCode));
}
