// songtool: makes a piece from a MIDI file and a preset table, and packs it into a
// standalone player. Verbs: import, export, presets, info, pack (see --help).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/builtin_data.h"
#include "app/piece_area.h"
#include "file_io.h"
#include "midi_export.h"
#include "midi_file.h"
#include "midi_import.h"
#include "piece_pack.h"
#include "preset_text.h"
#include "song/decoded_song.h"
#include "song/preset_table.h"
#include "song/song_data.h"
#include "song/song_encoder.h"
#include "song/song_summary.h"
#include "song_text.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

// run returns these as the process status. A Failure whose code is 0 means success throughout, so
// no verb uses 0 for an error.
constexpr int kExitWriteFailed = 1;
constexpr int kExitBadInput = 2;

// Printed to stderr with status 2 when no verb is given, and to stdout with status 0 for a bare
// --help or -h.
constexpr const char* kUsage =
    "usage: songtool VERB [options]        (songtool VERB --help for each verb)\n"
    "  import SONG.mid -o SONG.bin|SONG.txt   a MIDI file (format 0 or 1) as a song image\n"
    "  export [SONG.bin] -o SONG.mid          a song image (default: the built-in song) as MIDI\n"
    "  presets [IN] -o OUT                    the preset table between text (.tsv) and binary;\n"
    "                                         --row FILE --slot N puts an instrument row in\n"
    "  info [SONG.bin]                        the song image's summary\n"
    "  pack --song S --presets P -o PIECE     a standalone player carrying song, presets, title\n"
    "Exit status: 0 on success, 1 when writing an output failed, 2 on bad arguments or input.\n";

constexpr const char* kImportUsage =
    "usage: songtool import SONG.mid -o OUT [--map CH:TRACK,...] [--timing clock]\n"
    "Reads a Standard MIDI File (format 0 or 1, ticks per quarter note) and writes a song\n"
    "image (OUT ending in .txt: the readable song text instead).\n"
    "  --map CH:TRACK,...  MIDI channel CH (1..16) plays song track TRACK (0..15, '-' for\n"
    "                      none); unlisted channels keep the default, channel n -> track n-1\n"
    "  --timing clock      choose ticks by the player's clock even for a file songtool\n"
    "                      exported (which otherwise keeps its ticks)\n"
    "Ticks are chosen by running the player's clock over the piece, so that every event\n"
    "is delivered at the 100-frame block nearest its MIDI time (no drift over the piece).\n"
    "A summary names what the synthesizer cannot play (notes above 119, controllers,\n"
    "program changes, pitch bends, ...), which is left out.\n";

constexpr const char* kExportUsage =
    "usage: songtool export [SONG.bin] -o SONG.mid\n"
    "Writes the song image (default: the built-in song) as a MIDI file of format 1: a\n"
    "tempo track, then one track per non-empty song track on channel track+1. A MIDI tick\n"
    "is one clock unit of 44 frames (441 ticks per quarter at 440000 us: 136.36 BPM), five\n"
    "to the song's tick. Details MIDI cannot hold travel in sequencer-specific meta events,\n"
    "so importing the file again gives the same image bytes.\n";

constexpr const char* kPresetsUsage =
    "usage: songtool presets [IN] -o OUT [--row ROW.tsv --slot N]\n"
    "Converts the preset table (259 parameters x 13 instruments) between its readable\n"
    "form (a name ending in .tsv or .txt) and the 3367-byte binary (any other name).\n"
    "IN defaults to the built-in presets. --row puts one instrument's settings (lines\n"
    "'index<TAB>name<TAB>byte', as the instrument plugin exports them) into slot N (0..12).\n";

constexpr const char* kInfoUsage =
    "usage: songtool info [SONG.bin]\n"
    "Prints the song image's summary (default: the built-in song): per track the events,\n"
    "the ticks and the notes, then the song's length; the same as songrender --info.\n";

constexpr const char* kPackUsage =
    "usage: songtool pack --song SONG [--presets PRESETS] [--title TITLE] [--player PLAYER] -o PIECE\n"
    "Makes a standalone player of a built one, without a compiler: the player's piece\n"
    "data area is filled with the song, the presets and the title (checksummed; a\n"
    "damaged piece reports itself and plays nothing). The result plays like songrender\n"
    "--song SONG --presets PRESETS and shows the title in its dialog.\n"
    "  --song FILE      a song image (.bin) or a MIDI file (.mid, imported as 'import' does)\n"
    "  --presets FILE   the preset table, text (.tsv) or binary (default: the built-in one)\n"
    "  --title TEXT     the piece's title (default: the song file's name)\n"
    "  --player FILE    the player to pack (default: songplayer.exe beside songtool when\n"
    "                   PIECE ends in .exe, otherwise songplayer beside songtool)\n"
    "A Windows result stays a valid program; sign it after packing (for example with\n"
    "osslsigncode), since changing a signed program breaks its signature.\n";

// The words after the verb. Each option name appears at most once, because parseArguments rejects
// repeats, and it never has an empty value, so an empty result from get always means the option
// was not given.
struct Arguments {
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> options;
  bool help = false;

  std::string get(const std::string& name) const {
    for (const auto& option : options)
      if (option.first == name) return option.second;
    return {};
  }
};

// Success is code 0 with an empty message. Any other code becomes the exit status, and run prints
// the message after "songtool VERB:".
struct Failure {
  int code = 0;
  std::string message;
};

// Options that take a value; every other word starting with '-' is unknown.
std::string parseArguments(int argc, char** argv, const std::vector<std::string>& valued, Arguments& arguments) {
  // Starts at 2, skipping the program name and the verb. The result is empty on success, otherwise
  // the error run prints.
  for (int i = 2; i < argc; ++i) {
    const std::string word = argv[i];
    // This only sets a flag: run shows the verb's usage just when the rest of the words also
    // parsed.
    if (word == "--help" || word == "-h") {
      arguments.help = true;
      continue;
    }
    // A lone "-" is too short to be an option and is kept as a plain argument. A value may itself
    // start with '-', as in "--title -x".
    if (word.size() > 1 && word[0] == '-') {
      bool known = false;
      for (const std::string& name : valued) known = known || name == word;
      if (!known) return "unknown option " + word;
      // An empty value is refused, which keeps empty as the "not given" answer of Arguments::get.
      if (i + 1 >= argc || argv[i + 1][0] == '\0') return word + " needs a value";
      for (const auto& option : arguments.options)
        if (option.first == word) return word + " given twice";
      arguments.options.emplace_back(word, argv[++i]);
      continue;
    }
    arguments.positional.push_back(word);
  }
  return {};
}

// Comparison is case-sensitive, so "SONG.TXT" does not count as a text name.
bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The same test picks the text form for song output in import, and for preset input and output.
bool isTextName(const std::string& path) { return endsWith(path, ".tsv") || endsWith(path, ".txt"); }

// An empty path stands for the built-in image, which is copied without validation. A file's bytes
// must pass validateSongImage, and that error is prefixed with the path.
Failure readSongImage(const std::string& path, std::vector<uint8_t>& image) {
  if (path.empty()) {
    image.assign(builtinSongImage, builtinSongImage + builtinSongImageSize);
    return {};
  }
  if (std::string error = readWholeFile(path, image); !error.empty()) return {kExitBadInput, error};
  if (std::string error = validateSongImage(image.data(), image.size()); !error.empty())
    return {kExitBadInput, path + ": " + error};
  return {};
}

// The executable flag is passed on to writeWholeFile; only pack sets it. A failure here gives exit
// status 1 rather than 2.
Failure write(const std::string& path, const std::vector<uint8_t>& bytes, bool executable = false) {
  if (std::string error = writeWholeFile(path, bytes, executable); !error.empty()) return {kExitWriteFailed, error};
  return {};
}

// All options are checked before any file is read, so a bad --map or --timing fails without
// touching the input.
Failure runImport(const Arguments& arguments) {
  if (arguments.positional.size() != 1) return {kExitBadInput, "import takes one MIDI file"};
  const std::string output = arguments.get("-o");
  if (output.empty()) return {kExitBadInput, "import needs -o OUT"};
  ImportOptions options;
  const std::string timing = arguments.get("--timing");
  if (!timing.empty() && timing != "clock") return {kExitBadInput, "--timing takes 'clock'"};
  options.clockTiming = timing == "clock";
  const std::string map = arguments.get("--map");
  // The loop runs while start <= size, so a trailing comma yields an empty pair, which the range
  // check rejects. For example, "1:0,10:-" sends channel 1 to track 0 and leaves channel 10
  // unplayed.
  for (std::size_t start = 0; !map.empty() && start <= map.size();) {
    std::size_t comma = map.find(',', start);
    if (comma == std::string::npos) comma = map.size();
    const std::string pair = map.substr(start, comma - start);
    start = comma + 1;
    const std::size_t colon = pair.find(':');
    // These sentinels fail the range check when a side does not parse. The track uses -2 because
    // -1 is the valid "none" that '-' sets; for instance, "3:" leaves the track at -2 and is
    // refused.
    int channel = -1, track = -2;
    if (colon != std::string::npos) {
      const std::string left = pair.substr(0, colon), right = pair.substr(colon + 1);
      // At most two digits and no sign keep std::stoi from throwing or overflowing. A value like
      // 99 still reaches the range check below.
      if (!left.empty() && left.size() <= 2 && left.find_first_not_of("0123456789") == std::string::npos)
        channel = std::stoi(left);
      if (right == "-")
        track = -1;
      else if (!right.empty() && right.size() <= 2 && right.find_first_not_of("0123456789") == std::string::npos)
        track = std::stoi(right);
    }
    if (channel < 1 || channel > 16 || track < -1 || track > 15)
      return {kExitBadInput, "--map takes CH:TRACK pairs (channel 1..16, track 0..15 or -), not '" + pair + "'"};
    // Pairs are applied in order, so a later pair for the same channel overrides an earlier one.
    options.channelTrack[channel - 1] = track;
  }

  const std::string& input = arguments.positional[0];
  std::vector<uint8_t> bytes;
  if (std::string error = readWholeFile(input, bytes); !error.empty()) return {kExitBadInput, error};
  MidiFile file;
  if (std::string error = readMidiFile(bytes.data(), bytes.size(), file); !error.empty())
    return {kExitBadInput, input + ": " + error};
  SongData song;
  ImportReport report;
  if (std::string error = importMidi(file, options, song, report); !error.empty())
    return {kExitBadInput, input + ": " + error};
  std::vector<uint8_t> image;
  // The image is encoded even for text output, so an encoding failure stops the import before the
  // summary is printed or any file is written.
  if (std::string error = encodeSongImage(song, image); !error.empty()) return {kExitBadInput, input + ": " + error};
  std::fputs(describeImport(report).c_str(), stdout);
  if (isTextName(output)) {
    std::string text;
    // Text is refused when it cannot give exactly these events, such as silent events or unended
    // notes. The message is then not prefixed with the input's name.
    if (std::string error = formatSongText(song, text); !error.empty()) return {kExitBadInput, error};
    if (std::string error = writeWholeFile(output, text); !error.empty()) return {kExitWriteFailed, error};
    return {};
  }
  return write(output, image);
}

Failure runExport(const Arguments& arguments) {
  if (arguments.positional.size() > 1) return {kExitBadInput, "export takes at most one song image"};
  const std::string output = arguments.get("-o");
  if (output.empty()) return {kExitBadInput, "export needs -o OUT.mid"};
  std::vector<uint8_t> image;
  if (Failure f = readSongImage(arguments.positional.empty() ? "" : arguments.positional[0], image); f.code != 0)
    return f;
  // readSongImage has already validated a file, or supplied the built-in image, so decoding works
  // on checked bytes.
  const SongData song = readSongData(image.data(), image.size());
  std::vector<uint8_t> again;
  // Re-encoding the decoded song and comparing the bytes detects an image whose layout differs
  // from the encoder's. This only prints a note, and no note is printed if re-encoding fails; the
  // export goes on either way.
  if (encodeSongImage(song, again).empty() && again != image)
    std::fprintf(stderr,
                 "songtool: note: the image places its tracks unusually (gaps or shared data); importing the "
                 "MIDI file writes the same events in the usual layout\n");
  return write(output, writeMidiFile(exportMidi(song)));
}

// An empty path gives the built-in table. A name ending in .tsv or .txt is read as text and one
// ending in .bin as binary. Any other name is judged by its bytes, and the result is either a
// parsed text table or a validated binary copied whole.
Failure readPresets(const std::string& path, std::vector<uint8_t>& table) {
  if (path.empty()) {
    table.assign(builtinPresetTable, builtinPresetTable + builtinPresetTableSize);
    return {};
  }
  std::vector<uint8_t> bytes;
  if (std::string error = readWholeFile(path, bytes); !error.empty()) return {kExitBadInput, error};
  bool text = isTextName(path);
  // For example, "table.dat" containing tabs and no zero byte is parsed as text, while any NUL
  // makes it binary.
  if (!text && !endsWith(path, ".bin")) {  // by content: text has tabs and no NUL
    text = std::memchr(bytes.data(), 0, bytes.size()) == nullptr && std::memchr(bytes.data(), '\t', bytes.size());
  }
  if (text) {
    if (std::string error = parsePresetText(std::string(bytes.begin(), bytes.end()), kPresetColumns, table);
        !error.empty())
      return {kExitBadInput, path + ": " + error};
    return {};
  }
  if (std::string error = validatePresetTable(bytes.data(), bytes.size()); !error.empty())
    return {kExitBadInput, path + ": " + error};
  table = bytes;
  return {};
}

Failure runPresets(const Arguments& arguments) {
  if (arguments.positional.size() > 1) return {kExitBadInput, "presets takes at most one input table"};
  const std::string output = arguments.get("-o");
  if (output.empty()) return {kExitBadInput, "presets needs -o OUT"};
  const std::string rowFile = arguments.get("--row");
  const std::string slotText = arguments.get("--slot");
  // Exactly one of the two given is an error; neither means the table passes through unchanged.
  if (rowFile.empty() != slotText.empty()) return {kExitBadInput, "--row and --slot go together"};
  std::vector<uint8_t> table;
  if (Failure f = readPresets(arguments.positional.empty() ? "" : arguments.positional[0], table); f.code != 0) return f;
  if (!rowFile.empty()) {
    // The length and digit tests short-circuit before std::stoi, so it only ever sees one or two
    // digits. "--slot 13" fails the last test, since the message allows 0 to 12.
    if (slotText.size() > 2 || slotText.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(slotText) >= kPresetColumns)
      return {kExitBadInput, "--slot takes an instrument slot from 0 to 12, not " + slotText};
    const int slot = std::stoi(slotText);
    std::vector<uint8_t> bytes;
    if (std::string error = readWholeFile(rowFile, bytes); !error.empty()) return {kExitBadInput, error};
    std::vector<uint8_t> row;
    // A row file is parsed as a table of one column.
    if (std::string error = parsePresetText(std::string(bytes.begin(), bytes.end()), 1, row); !error.empty())
      return {kExitBadInput, rowFile + ": " + error};
    // The table is stored parameter by parameter, with parameter i of slot s at
    // i*kPresetColumns+s. With the usage's 13 instruments, parameter 2 of slot 5 is byte 31, so
    // the loop overwrites one column across all rows.
    for (int i = 0; i < kPresetRows; ++i) table[static_cast<std::size_t>(i) * kPresetColumns + slot] = row[i];
  }
  // The output form follows only the output name, whatever form the input had.
  if (isTextName(output)) {
    if (std::string error = writeWholeFile(output, formatPresetText(table, kPresetColumns)); !error.empty())
      return {kExitWriteFailed, error};
    return {};
  }
  return write(output, table);
}

Failure runInfo(const Arguments& arguments) {
  if (arguments.positional.size() > 1) return {kExitBadInput, "info takes at most one song image"};
  std::vector<uint8_t> image;
  if (Failure f = readSongImage(arguments.positional.empty() ? "" : arguments.positional[0], image); f.code != 0)
    return f;
  std::fputs(songSummary(image.data(), image.size()).c_str(), stdout);
  return {};
}

// The folder songtool runs from, with a separator at the end ("" when unknown).
std::string toolFolder(const char* argv0) {
  // The executable's own path is preferred over argv[0], which may be a bare name found through
  // the search path.
  std::string path;
#ifdef _WIN32
  char buffer[4096];
  const unsigned long length = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
  // A length equal to the buffer size may be truncated, so it is discarded in favour of argv[0].
  if (length > 0 && length < sizeof buffer) path.assign(buffer, length);
#else
  char buffer[4096];
  const long length = readlink("/proc/self/exe", buffer, sizeof buffer);
  // readlink does not add a terminator, so only `length` bytes are taken.
  if (length > 0 && static_cast<std::size_t>(length) < sizeof buffer) path.assign(buffer, static_cast<std::size_t>(length));
#endif
  if (path.empty()) path = argv0;
  const std::size_t slash = path.find_last_of("/\\");
  // With no separator the result is empty, and the default player name is then opened relative to
  // the working directory.
  return slash == std::string::npos ? std::string{} : path.substr(0, slash + 1);
}

// Set from argv[0] by run before any verb runs, so runPack's folder lookup has a fallback.
const char* programPath = "songtool";

// The song comes from a MIDI import with default options or from a song image. Presets and title
// follow, then the player program, which packPiece fills in memory before it is written as an
// executable.
Failure runPack(const Arguments& arguments) {
  if (!arguments.positional.empty()) return {kExitBadInput, "pack takes no plain arguments (--song, -o, ...)"};
  const std::string output = arguments.get("-o");
  const std::string songFile = arguments.get("--song");
  if (output.empty() || songFile.empty()) return {kExitBadInput, "pack needs --song SONG and -o PIECE"};

  std::vector<uint8_t> song;
  if (endsWith(songFile, ".mid") || endsWith(songFile, ".midi")) {
    std::vector<uint8_t> bytes;
    if (std::string error = readWholeFile(songFile, bytes); !error.empty()) return {kExitBadInput, error};
    MidiFile file;
    SongData data;
    ImportReport report;
    // Each step runs only if the one before it succeeded, so a single check reports whichever step
    // failed first, prefixed with the song's name.
    std::string error = readMidiFile(bytes.data(), bytes.size(), file);
    if (error.empty()) error = importMidi(file, ImportOptions{}, data, report);
    if (error.empty()) error = encodeSongImage(data, song);
    if (!error.empty()) return {kExitBadInput, songFile + ": " + error};
    std::fputs(describeImport(report).c_str(), stdout);
  } else if (Failure f = readSongImage(songFile, song); f.code != 0) {
    return f;
  }
  std::vector<uint8_t> presets;
  if (Failure f = readPresets(arguments.get("--presets"), presets); f.code != 0) return f;

  std::string title = arguments.get("--title");
  if (title.empty()) {
    const std::size_t slash = songFile.find_last_of("/\\");
    title = songFile.substr(slash == std::string::npos ? 0 : slash + 1);
    // The title keeps the base name up to its last dot. For example, "music/tune.v2.mid" gives
    // "tune.v2", and a name whose only dot is its first character, like ".song", stays whole.
    title = title.substr(0, title.rfind('.') == 0 || title.rfind('.') == std::string::npos ? title.size()
                                                                                          : title.rfind('.'));
  }
  std::string player = arguments.get("--player");
  // The ".exe" choice follows the output's name, not the system songtool runs on.
  if (player.empty()) player = toolFolder(programPath) + (endsWith(output, ".exe") ? "songplayer.exe" : "songplayer");
  std::vector<uint8_t> program;
  if (std::string error = readWholeFile(player, program); !error.empty()) return {kExitBadInput, error};
  PackSummary summary;
  if (std::string error = packPiece(program, song, presets, title, summary); !error.empty())
    return {kExitBadInput, player + ": " + error};
  if (Failure f = write(output, program, true); f.code != 0) return f;
  // used and capacity come from packPiece's summary of the player's piece data area.
  std::printf("packed \"%s\" into %s (from %s%s): %zu of %zu bytes used\n", title.c_str(), output.c_str(),
              player.c_str(), summary.windowsProgram ? ", a Windows program" : "", summary.used, summary.capacity);
  return {};
}

// Each verb lists the options that take a value; anything else starting with '-' is rejected. info
// therefore accepts no options besides --help.
int run(int argc, char** argv) {
  programPath = argv[0];
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? kExitBadInput : 0;
  }
  struct Verb {
    const char* name;
    const char* usage;
    std::vector<std::string> valued;
    Failure (*run)(const Arguments&);
  };
  const Verb verbs[] = {
      {"import", kImportUsage, {"-o", "--map", "--timing"}, runImport},
      {"export", kExportUsage, {"-o"}, runExport},
      {"presets", kPresetsUsage, {"-o", "--row", "--slot"}, runPresets},
      {"info", kInfoUsage, {}, runInfo},
      {"pack", kPackUsage, {"-o", "--song", "--presets", "--title", "--player"}, runPack},
  };
  for (const Verb& verb : verbs) {
    if (std::strcmp(argv[1], verb.name) != 0) continue;
    Arguments arguments;
    std::string error = parseArguments(argc, argv, verb.valued, arguments);
    // An error wins over --help, so "songtool import --bad --help" reports the unknown option with
    // status 2.
    if (arguments.help && error.empty()) {
      std::fputs(verb.usage, stdout);
      return 0;
    }
    if (!error.empty()) {
      std::fprintf(stderr, "songtool %s: %s (songtool %s --help)\n", verb.name, error.c_str(), verb.name);
      return kExitBadInput;
    }
    const Failure failure = verb.run(arguments);
    // A verb's failure is printed here once; the verbs themselves only return messages.
    if (failure.code != 0) std::fprintf(stderr, "songtool %s: %s\n", verb.name, failure.message.c_str());
    return failure.code;
  }
  std::fprintf(stderr, "songtool: unknown verb '%s' (songtool --help)\n", argv[1]);
  return kExitBadInput;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
