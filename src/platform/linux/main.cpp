// The Linux player: plays the piece built into it (its song, presets and title)
// through the default sound output, round and round, until its control dialog ends.
// Exit code 1 when the dialog ended with OK, 0 otherwise, 2 on bad arguments or a
// damaged piece. --song and --presets audition other data without packing it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <SDL.h>

#include "app/input_files.h"
#include "app/piece_area.h"
#include "app/run_program.h"
#include "platform/linux/linux_platform.h"

#ifndef SONG_VERSION
#define SONG_VERSION "unknown"
#endif

namespace {

constexpr const char* kUsage =
    "usage: songplayer [--song SONG.bin] [--presets PRESETS.bin]\n"
    "Plays the piece built into the program, looping, until its dialog ends: OK (Return)\n"
    "ends with exit code 1, closing the dialog with 0. Without a display the terminal is\n"
    "the dialog: Enter is OK; end of input, Ctrl+C, SIGTERM or SIGHUP close it.\n"
    "  --song FILE     play this raw song image instead (to audition a piece)\n"
    "  --presets FILE  with this raw 3367-byte preset table\n"
    "  --help, --version   print this text or the version, and exit\n"
    "Exit code 2: bad arguments, a bad file, or damaged piece data (nothing plays).\n";

}  // namespace

int main(int argc, char** argv) {
  std::string songFile, presetsFile;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--help" || word == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (word == "--version") {
      std::printf("songplayer %s\n", SONG_VERSION);
      return 0;
    }
    std::string* target = word == "--song" ? &songFile : word == "--presets" ? &presetsFile : nullptr;
    if (target == nullptr || i + 1 >= argc || argv[i + 1][0] == '\0' || !target->empty()) {
      std::fprintf(stderr, "songplayer: %s (see --help)\n",
                   target == nullptr ? ("unknown argument " + word).c_str() : (word + " needs one value").c_str());
      return 2;
    }
    *target = argv[++i];
  }

  // Auditioning: files checked exactly as songrender checks them; the rest from
  // the piece built in.
  std::vector<uint8_t> song, presets;
  if (!songFile.empty() || !presetsFile.empty()) {
    std::string error = songFile.empty() ? std::string{} : readSongFile(songFile, song);
    if (error.empty() && !presetsFile.empty()) error = readPresetFile(presetsFile, presets);
    if (!error.empty()) {
      std::fprintf(stderr, "songplayer: %s\n", error.c_str());
      return 2;
    }
  }

  closeDialogOnSignals();
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  uint32_t exitCode;
  if (song.empty() && presets.empty()) {
    exitCode = runProgram(linuxPlatform());
  } else {
    Piece piece;
    if (const std::string damage = builtinPiece(piece); !damage.empty() && (song.empty() || presets.empty())) {
      std::fprintf(stderr, "songplayer: the built-in piece is damaged (%s)\n", damage.c_str());
      return 2;
    }
    setPieceTitle(songFile.empty() ? piece.title + " (presets " + presetsFile + ")" : songFile);
    exitCode = runPiece(linuxPlatform(), song.empty() ? piece.song : song.data(),
                        presets.empty() ? piece.presets : presets.data());
  }
  // Like ExitProcess: nothing is stopped or freed, the sound ends with the process.
  std::fflush(nullptr);
  std::_Exit(static_cast<int>(exitCode));
}
