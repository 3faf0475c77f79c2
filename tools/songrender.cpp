// songrender: plays the song through the player's own start-up, sequencer thread
// and output device into a file instead of a sound card, as fast as the machine
// allows, and inspects the song data.
//
// The sound buffer is the offline one: its play cursor never lags, so every
// block the sequencer asks for is rendered at once, and every block written
// after the buffer starts playing goes to the output file. The file therefore
// holds exactly what the player writes into its sound buffer, from the first
// rendered block on.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "app/builtin_data.h"
#include "app/run_program.h"
#include "app/song_player.h"
#include "audio/direct_sound_device.h"
#include "base/file_contents.h"
#include "platform/offline/offline_platform.h"
#include "platform/offline/output_file.h"
#include "platform/offline/pcm_file_writer.h"
#include "song/decoded_song.h"
#include "song/preset_table.h"
#include "song/sequencer_schedule.h"
#include "song/song_summary.h"
#include "parallel_render.h"

namespace {

#ifndef SONG_VERSION
#define SONG_VERSION "unknown"
#endif

constexpr const char* kUsage =
    "usage: songrender [options] -o OUT.wav\n"
    "  -o FILE             write 16-bit stereo 44100 Hz WAV ('-': raw PCM to standard output,\n"
    "                      a name ending in .raw: raw PCM); past 4 GiB the WAV is RF64\n"
    "  --song FILE         raw song image (default: the built-in song)\n"
    "  --presets FILE      raw 3367-byte preset table (default: the built-in presets)\n"
    "  --frames N          render exactly N frames (a multiple of 100), the song looping\n"
    "                      as in the player unless --passes is given\n"
    "  --passes N          render N passes of the song (default 1), ending when the last\n"
    "                      event of the last pass has been delivered\n"
    "  --tail SECONDS      keep rendering this long after the end (reverb and delay tails)\n"
    "  --threads N         render the instruments on N threads (default: one per core, at\n"
    "                      most 16); the output is the same bits for every N\n"
    "  --float FILE        also write the device's float mix (before conversion) as raw\n"
    "                      interleaved float32 LE\n"
    "  --quiet             no progress and no summary (shown only when standard error is\n"
    "                      a terminal)\n"
    "  --info              print the decoded song's summary\n"
    "  --dump-song FILE    write the built-in song image as a raw file\n"
    "  --dump-presets FILE write the built-in preset table as a raw file\n"
    "  --help, --version   print this text or the version, and exit\n"
    "A file is written beside its name and renamed into place when complete: a failed or\n"
    "interrupted run leaves an existing file as it was and no partial one. Devices and pipes\n"
    "are written directly; a WAV header gives the exact length at once, so a pipe gets a\n"
    "complete WAV too.\n"
    "Exit status: 0 on success, 1 when writing an output failed, 2 on bad arguments or input\n"
    "files; Ctrl+C or SIGTERM ends it by that signal.\n";

constexpr int kExitWriteFailed = 1;
constexpr int kExitBadInput = 2;
constexpr uint64_t kBlockFrames = DirectSoundDevice::kBlockFrames;
constexpr uint64_t kMaxPasses = 1000;
constexpr double kMaxTailSeconds = 3600.0;
constexpr uint64_t kMaxFrames = uint64_t{1} << 40;
constexpr std::size_t kMaxInputBytes = 64u << 20;

// Players live until the process ends, as in the program; kept here so that
// leak checkers see them as reachable.
SongPlayer* players[2];
int playerCount = 0;

SongPlayer* newPlayer() {
  SongPlayer* player = createPlayer(offlinePlatform());
  players[playerCount++] = player;
  return player;
}

struct Options {
  std::string output;
  std::string songFile;
  std::string presetsFile;
  std::string floatFile;
  std::string dumpSong;
  std::string dumpPresets;
  uint64_t frames = 0;
  bool framesGiven = false;
  uint64_t passes = 1;
  bool passesGiven = false;
  double tailSeconds = 0.0;
  bool tailGiven = false;
  bool info = false;
  bool quiet = false;
  uint64_t threads = 0;  // 0: one per core
};

struct Failure {
  int code;
  std::string message;
};

bool parseCount(const char* text, uint64_t& value) {
  const char* end = text + std::strlen(text);
  const auto result = std::from_chars(text, end, value);
  return *text != '\0' && result.ec == std::errc{} && result.ptr == end;
}

bool parseSeconds(const char* text, double& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtod(text, &end);
  return *text != '\0' && *end == '\0' && errno == 0 && std::isfinite(value);
}

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Returns an empty message when the arguments are sound.
std::string parseArguments(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const bool takesValue = option == "-o" || option == "--song" || option == "--presets" ||
                            option == "--frames" || option == "--passes" || option == "--tail" ||
                            option == "--float" || option == "--dump-song" || option == "--dump-presets" ||
                            option == "--threads";
    if (option == "--info" || option == "--quiet") {
      (option == "--info" ? options.info : options.quiet) = true;
      continue;
    }
    if (!takesValue) return option.starts_with("-") ? "unknown option " + option : "unexpected argument " + option;
    if (i + 1 >= argc) return option + " needs a value";
    const char* value = argv[++i];
    if (*value == '\0') return option + " needs a value";
    if (option == "-o") {
      options.output = value;
    } else if (option == "--song") {
      options.songFile = value;
    } else if (option == "--presets") {
      options.presetsFile = value;
    } else if (option == "--float") {
      options.floatFile = value;
    } else if (option == "--dump-song") {
      options.dumpSong = value;
    } else if (option == "--dump-presets") {
      options.dumpPresets = value;
    } else if (option == "--frames") {
      if (!parseCount(value, options.frames) || options.frames == 0 || options.frames % kBlockFrames != 0 ||
          options.frames > kMaxFrames)
        return std::string("--frames takes a positive multiple of 100, not ") + value;
      options.framesGiven = true;
    } else if (option == "--passes") {
      if (!parseCount(value, options.passes) || options.passes == 0 || options.passes > kMaxPasses)
        return std::string("--passes takes a whole number from 1 to 1000, not ") + value;
      options.passesGiven = true;
    } else if (option == "--threads") {
      if (!parseCount(value, options.threads) || options.threads == 0 || options.threads > 1024)
        return std::string("--threads takes a whole number from 1 to 1024, not ") + value;
    } else if (option == "--tail") {
      if (!parseSeconds(value, options.tailSeconds) || options.tailSeconds < 0.0 ||
          options.tailSeconds > kMaxTailSeconds)
        return std::string("--tail takes seconds from 0 to 3600, not ") + value;
      options.tailGiven = true;
    }
  }
  const bool renders = !options.output.empty();
  if (!renders && !options.info && options.dumpSong.empty() && options.dumpPresets.empty())
    return "nothing to do: give -o, --info, --dump-song or --dump-presets";
  if (!renders && (options.framesGiven || options.passesGiven || options.tailGiven || !options.floatFile.empty() ||
                   options.threads != 0))
    return "--frames, --passes, --tail, --float and --threads need -o";
  if (options.framesGiven && options.tailGiven) return "--frames and --tail exclude each other";

  // Two outputs must not write one file (nor interleave on standard output).
  const std::pair<const char*, const std::string*> outputs[] = {
      {"-o", &options.output},
      {"--float", &options.floatFile},
      {"--dump-song", &options.dumpSong},
      {"--dump-presets", &options.dumpPresets},
  };
  for (std::size_t i = 0; i < std::size(outputs); ++i) {
    const std::string& name = *outputs[i].second;
    if (name.empty()) continue;
    if (options.info && (name == "-" || sameOutput(name, "-")))
      return std::string("--info and ") + outputs[i].first + " " + name + " would both write to standard output";
    for (std::size_t j = i + 1; j < std::size(outputs); ++j) {
      const std::string& other = *outputs[j].second;
      if (!other.empty() && sameOutput(name, other))
        return std::string(outputs[i].first) + " " + name + " and " + outputs[j].first + " " + other +
               " name the same file";
    }
  }
  return {};
}

// Whether --help or --version stands among the options (not as an option's value).
const char* informationRequest(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help" || option == "-h") return "--help";
    if (option == "--version") return "--version";
    const bool takesValue = option == "-o" || option == "--song" || option == "--presets" ||
                            option == "--frames" || option == "--passes" || option == "--tail" ||
                            option == "--float" || option == "--dump-song" || option == "--dump-presets" ||
                            option == "--threads";
    if (takesValue) ++i;
  }
  return nullptr;
}

// Reads a whole input file; an empty message on success.
std::string readFile(const std::string& path, std::vector<uint8_t>& bytes) {
  FileContents file = readFileContents(path, kMaxInputBytes);
  switch (file.fault) {
    case FileContents::Fault::none: break;
    case FileContents::Fault::tooLarge: return path + ": too large to be a song image or a preset table";
    case FileContents::Fault::cannotOpen:
    case FileContents::Fault::cannotRead: return "cannot read " + path + ": " + std::strerror(file.error);
  }
  bytes = std::move(file.bytes);
  return {};
}

std::string writeFile(const std::string& path, const uint8_t* bytes, std::size_t size) {
  OutputFile file;
  std::string error = file.open(path);
  if (!error.empty()) return error;
  file.write(bytes, size);
  return file.commit();
}

// Ends looping in time for the last pass: loopEnabled is read once at the start
// of every pass, so it is cleared during the pass before the last one, at its
// first rendered block.
struct PassControl {
  SongPlayer* player;
  int64_t clearAfterFrames;
  bool cleared;
};

void passObserver(void* data, int32_t track, int32_t, int32_t, float) {
  auto& control = *static_cast<PassControl*>(data);
  if (track != -1 || control.cleared) return;
  if (control.player->device->framesWritten() > control.clearAfterFrames) {
    control.player->loopEnabled = false;
    control.cleared = true;
  }
}

// Records the float mix, interleaved, next to the PCM.
void floatObserver(void* data, const StereoBuffer& mix, int frames) {
  float interleaved[2 * DirectSoundDevice::kBlockFrames];
  for (int i = 0; i < frames; ++i) {
    interleaved[2 * i] = mix.left[i];
    interleaved[2 * i + 1] = mix.right[i];
  }
  static_cast<LimitedFile*>(data)->write(interleaved, sizeof(float) * 2 * static_cast<uint64_t>(frames));
}

// Waits for a sequencer thread that ended by itself or was stopped.
void finishSequencer(SongPlayer& player) {
  if (player.running) player.stopSequencer();
  if (player.sequencerThread != nullptr) {
    player.platform.joinThread(player.sequencerThread);
    player.sequencerThread = nullptr;
  }
}

// The render's outputs, opened before anything is rendered.
struct Outputs {
  PcmFileWriter pcm;
  LimitedFile floats;
  bool hasFloats = false;

  bool failed() const { return pcm.failed() || (hasFloats && floats.failed()); }
  std::string error() const { return pcm.failed() ? pcm.error() : floats.error(); }
};

std::string openOutputs(const Options& options, Outputs& out) {
  const bool raw = options.output == "-" || endsWith(options.output, ".raw");
  std::string error = out.pcm.open(options.output, raw ? PcmFileWriter::Format::Raw : PcmFileWriter::Format::Wav);
  if (error.empty() && !options.floatFile.empty()) {
    out.hasFloats = true;
    error = out.floats.open(options.floatFile);
  }
  return error;
}

bool stderrIsTerminal() {
#ifdef _WIN32
  return _isatty(2) != 0;
#else
  return isatty(STDERR_FILENO) != 0;
#endif
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Progress on a terminal: a line rewritten a few times a second.
class Progress {
 public:
  Progress(bool shown, uint64_t total, std::chrono::steady_clock::time_point start)
      : shown(shown), total(total), start(start) {}

  void update(uint64_t frames) {
    if (!shown) return;
    const double elapsed = secondsSince(start);
    if (elapsed < nextUpdate) return;
    nextUpdate = elapsed + 0.25;
    const double seconds = static_cast<double>(frames) / DirectSoundDevice::kFramesPerSecond;
    std::fprintf(stderr, "\rsongrender: %3.0f%%  %.1f s of %.1f s rendered  %.1f s elapsed  %.0fx real time \033[K",
                 total == 0 ? 100.0 : 100.0 * static_cast<double>(frames) / static_cast<double>(total), seconds,
                 static_cast<double>(total) / DirectSoundDevice::kFramesPerSecond, elapsed,
                 elapsed > 0 ? seconds / elapsed : 0.0);
    std::fflush(stderr);
    drawn = true;
  }

  // Clears the progress line.
  void finish() {
    if (drawn) std::fputs("\r\033[K", stderr);
    drawn = false;
  }

  double elapsed() const { return secondsSince(start); }

 private:
  bool shown;
  uint64_t total;
  std::chrono::steady_clock::time_point start;
  double nextUpdate = 0.0;
  bool drawn = false;
};

std::string describePeak(int peak) {
  if (peak == 0) return "peak -inf dBFS (silence)";
  char text[48];
  std::snprintf(text, sizeof text, "peak %.2f dBFS", 20.0 * std::log10(peak / 32768.0));
  return text;
}

bool songHasEvents(const SongPlayer& player) {
  for (int t = 0; t < player.trackCount; ++t)
    if (player.song->tracks[t].eventCount > 0) return true;
  return false;
}

Failure finishRender(const Options& options, Outputs& out, Progress& progress, uint64_t totalFrames, bool hasEvents);

// Threads for the render: as asked, or one per core; never more than the instruments.
int renderThreads(const Options& options) {
  const uint64_t asked = options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  return static_cast<int>(std::min<uint64_t>(asked, SongPlayer::kInstrumentCount));
}

Failure render(const Options& options, const uint8_t* song, const uint8_t* presets, Outputs& out) {
  const auto start = std::chrono::steady_clock::now();
  setOfflineSink(&out.pcm);
  SongPlayer* player = newPlayer();
  loadAndOpen(*player, song, presets);
  auto* device = dynamic_cast<DirectSoundDevice*>(player->device);
  if (device == nullptr || device->soundBuffer == nullptr) return {kExitWriteFailed, "the output did not open"};
  if (out.hasFloats) {
    device->mixObserver = &floatObserver;
    device->mixObserverData = &out.floats;
  }

  // Without --passes, --frames plays like the player: looping until stopped.
  const bool endsByItself = options.passesGiven || !options.framesGiven;
  const uint64_t tailBlocks =
      static_cast<uint64_t>(std::ceil(options.tailSeconds * DirectSoundDevice::kFramesPerSecond / kBlockFrames));
  uint64_t totalFrames = options.frames;
  uint64_t schedulePasses = 0;  // 0: looping
  PassControl control{player, 0, false};
  if (endsByItself) {
    // A pass that renders nothing is played once: repeating it would take no time.
    const uint64_t passes = framesOfPasses(*player, 1) > 0 ? options.passes : 1;
    schedulePasses = passes;
    if (passes == 1) {
      player->loopEnabled = false;
    } else {
      control.clearAfterFrames = framesOfPasses(*player, passes - 2);
      player->observer = &passObserver;
      player->observerData = &control;
    }
    if (!options.framesGiven)
      totalFrames = static_cast<uint64_t>(framesOfPasses(*player, passes)) + tailBlocks * kBlockFrames;
  }
  // The length is known before rendering, so a WAV header is right at once.
  if (std::string error = out.pcm.begin(totalFrames); !error.empty()) return {kExitWriteFailed, error};
  if (out.hasFloats) out.floats.setLimit(totalFrames * 8);
  const bool hasEvents = songHasEvents(*player);
  if (!hasEvents) std::fputs("songrender: warning: the song has no events: the render is silent\n", stderr);

  Progress progress(!options.quiet && stderrIsTerminal(), totalFrames, start);
  const int threads = renderThreads(options);
  if (threads > 1) {
    // The instruments on several threads, the sequencer's deliveries worked out first.
    const auto deliveries = parallel_render::schedule(*player, schedulePasses, totalFrames);
    struct Context {
      Outputs& out;
      Progress& progress;
    } context{out, progress};
    device->prime();
    device->start();
    parallel_render::render(
        *player, *device, deliveries, totalFrames, threads,
        [](void* data) { return static_cast<Context*>(data)->out.failed(); },
        [](void* data) {
          auto& c = *static_cast<Context*>(data);
          c.progress.update(c.out.pcm.frames());
        },
        &context);
    device->stop();
    return finishRender(options, out, progress, totalFrames, hasEvents);
  }
  // Rendering stops at the first failed write.
  const auto wait = [&](auto&& done) {
    while (!done() && player->running && !out.failed()) {
      progress.update(out.pcm.frames());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  player->startSequencer();
  if (options.framesGiven) {
    wait([&] { return out.pcm.full(); });
  } else {
    wait([] { return false; });  // the thread ends by itself after the last pass
  }
  finishSequencer(*player);

  // After the end: the tail, or the rest of --frames. The thread is gone, so the
  // main thread drives the device itself.
  for (uint64_t b = 0; b < tailBlocks && !out.failed(); ++b) {
    device->renderBlock();
    progress.update(out.pcm.frames());
  }
  while (options.framesGiven && !out.pcm.full() && !out.failed()) {
    device->renderBlock();
    progress.update(out.pcm.frames());
  }
  return finishRender(options, out, progress, totalFrames, hasEvents);
}

// Checks the frames rendered, completes the files and shows the summary.
Failure finishRender(const Options& options, Outputs& out, Progress& progress, uint64_t totalFrames, bool hasEvents) {
  progress.finish();
  setOfflineSink(nullptr);

  if (out.failed()) return {kExitWriteFailed, out.error()};
  // Passes end by themselves after exactly the frames foreseen; --frames cuts.
  if (out.pcm.framesOffered() < totalFrames || (!options.framesGiven && out.pcm.framesOffered() != totalFrames))
    return {kExitWriteFailed, "the render gave " + std::to_string(out.pcm.framesOffered()) + " frames, not the " +
                                  std::to_string(totalFrames) + " expected"};
  // Both files complete before either replaces anything.
  std::string error = out.pcm.finish();
  if (error.empty() && out.hasFloats) error = out.floats.finish();
  if (error.empty()) error = out.pcm.commit();
  if (error.empty() && out.hasFloats) error = out.floats.commit();
  if (!error.empty()) return {kExitWriteFailed, error};

  const uint64_t frames = out.pcm.frames();
  if (frames == 0 && hasEvents)
    std::fputs("songrender: warning: the render is empty: the song's events take no time (--tail renders more)\n",
               stderr);
  if (!options.quiet && stderrIsTerminal()) {
    const double seconds = static_cast<double>(frames) / DirectSoundDevice::kFramesPerSecond;
    const double taken = progress.elapsed();
    std::fprintf(stderr, "songrender: %llu frames, %.2f s, %s, rendered in %.2f s (%.0fx real time)\n",
                 static_cast<unsigned long long>(frames), seconds, describePeak(out.pcm.peak()).c_str(), taken,
                 taken > 0 ? seconds / taken : 0.0);
  }
  return {0, {}};
}

// Ctrl+C, SIGTERM, a closed terminal: the partial outputs are removed, then the
// signal ends the process as it would have.
extern "C" void onTerminatingSignal(int signal) {
  OutputFile::removePendingFiles();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

void installSignalHandlers() {
  std::signal(SIGINT, onTerminatingSignal);
  std::signal(SIGTERM, onTerminatingSignal);
#ifndef _WIN32
  std::signal(SIGHUP, onTerminatingSignal);
  // A closed pipe is a failed write (reported, exit 1), not a silent end.
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

int run(int argc, char** argv) {
  if (const char* request = informationRequest(argc, argv); request != nullptr) {
    if (std::strcmp(request, "--version") == 0)
      std::fputs("songrender " SONG_VERSION "\n", stdout);
    else
      std::fputs(kUsage, stdout);
    return std::fflush(stdout) == 0 ? 0 : kExitWriteFailed;
  }
  Options options;
  if (std::string error = parseArguments(argc, argv, options); !error.empty()) {
    std::fprintf(stderr, "songrender: %s (--help for usage)\n", error.c_str());
    return kExitBadInput;
  }
  auto fail = [](const Failure& failure) {
    std::fprintf(stderr, "songrender: %s\n", failure.message.c_str());
    return failure.code;
  };
  installSignalHandlers();

  if (!options.dumpSong.empty()) {
    if (std::string error = writeFile(options.dumpSong, builtinSongImage, builtinSongImageSize); !error.empty())
      return fail({kExitWriteFailed, error});
  }
  if (!options.dumpPresets.empty()) {
    if (std::string error = writeFile(options.dumpPresets, builtinPresetTable, builtinPresetTableSize);
        !error.empty())
      return fail({kExitWriteFailed, error});
  }

  const uint8_t* song = builtinSongImage;
  const uint8_t* presets = builtinPresetTable;
  std::vector<uint8_t> songBytes;
  std::vector<uint8_t> presetBytes;
  if (!options.songFile.empty()) {
    std::string error = readFile(options.songFile, songBytes);
    if (error.empty()) {
      error = validateSongImage(songBytes.data(), songBytes.size());
      if (!error.empty()) error = options.songFile + ": " + error;
    }
    if (!error.empty()) return fail({kExitBadInput, error});
    song = songBytes.data();
  }
  if (!options.presetsFile.empty()) {
    std::string error = readFile(options.presetsFile, presetBytes);
    if (error.empty()) {
      error = validatePresetTable(presetBytes.data(), presetBytes.size());
      if (!error.empty()) error = options.presetsFile + ": " + error;
    }
    if (!error.empty()) return fail({kExitBadInput, error});
    presets = presetBytes.data();
  }

  // Every output is opened before anything is rendered.
  Outputs outputs;
  if (!options.output.empty()) {
    if (std::string error = openOutputs(options, outputs); !error.empty()) return fail({kExitWriteFailed, error});
  }

  if (options.info) {
    const std::size_t songSize = options.songFile.empty() ? builtinSongImageSize : songBytes.size();
    std::fputs(songSummary(song, songSize).c_str(), stdout);
    if (std::fflush(stdout) != 0) return fail({kExitWriteFailed, std::string("cannot write standard output: ") +
                                                                     std::strerror(errno)});
  }
  if (!options.output.empty()) {
    const Failure result = render(options, song, presets, outputs);
    if (result.code != 0) return fail(result);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The one allocation an input controls is the decoded song (bounded by
  // validateSongImage); where memory is shorter still, say so instead of aborting.
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs("songrender: out of memory\n", stderr);
    return kExitBadInput;
  }
}
