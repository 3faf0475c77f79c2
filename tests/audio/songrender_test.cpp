// Runs the built songrender tool: deterministic output, pass and frame counts,
// clean rejection of bad arguments and files.
#ifdef SONGRENDER_PATH

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;

struct Event {
  uint16_t delta;
  uint8_t status, note, velocity;
};

// A song image with the given events in track 0 and songLength 5 x events.
Bytes songImage(const std::vector<Event>& events) {
  Bytes image(68, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) image[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put32(0, static_cast<uint32_t>(5 * events.size()));
  put32(4, 68);
  for (const Event& e : events) {
    if (e.delta < 128) {
      image.push_back(static_cast<uint8_t>(e.delta * 2));
    } else {
      const uint32_t code = e.delta * 2u + 1;
      image.push_back(static_cast<uint8_t>(code)), image.push_back(static_cast<uint8_t>(code >> 8));
    }
  }
  image.push_back(0xFF), image.push_back(0xFF);
  for (const Event& e : events) image.push_back(e.status);
  for (const Event& e : events) image.push_back(e.note);
  for (const Event& e : events) image.push_back(e.velocity);
  for (int t = 1; t < 16; ++t) {
    put32(4 + 4 * t, static_cast<uint32_t>(image.size()));
    image.push_back(0xFF), image.push_back(0xFF);
  }
  return image;
}

class SongRender : public ::testing::Test {
 protected:
  struct Result {
    int code;
    std::string out, err;
  };

  void SetUp() override {
    char pattern[] = "/tmp/songrender_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

  std::string path(const std::string& name) const { return dir + "/" + name; }

  Result run(const std::string& arguments) const {
    const std::string command = std::string(SONGRENDER_PATH) + " " + arguments + " >" + path("stdout") + " 2>" +
                                path("stderr") + " </dev/null";
    const int status = std::system(command.c_str());
    const Bytes out = read("stdout");
    const Bytes err = read("stderr");
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, std::string(out.begin(), out.end()),
            std::string(err.begin(), err.end())};
  }

  Bytes read(const std::string& name) const {
    std::ifstream file(path(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), {});
  }

  void write(const std::string& name, const Bytes& bytes) const {
    std::ofstream file(path(name), std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  // Runs a shell command line; returns its exit status (-1 when killed).
  int shell(const std::string& command) const {
    const int status = std::system(("sh -c '" + command + "'").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The names in a folder of the test's own.
  std::set<std::string> listing(const std::string& folder) const {
    std::set<std::string> names;
    if (DIR* d = opendir(path(folder).c_str())) {
      while (const dirent* entry = readdir(d))
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.insert(entry->d_name);
      closedir(d);
    }
    return names;
  }

  // Frames in a WAV file written by songrender (its header is 44 bytes).
  size_t wavFrames(const std::string& name) const { return (read(name).size() - 44) / 4; }

  std::string dir;
};

TEST_F(SongRender, OutputIsIdenticalAcrossRunsAndFormats) {
  write("short.bin", songImage({{0, 144, 60, 100}, {40, 144, 67, 90}, {60, 128, 60, 0}, {0, 128, 67, 0}}));
  for (const char* name : {"a", "b"}) {
    const std::string n = name;
    ASSERT_EQ(run("--frames 22100 -o " + path(n + ".wav") + " --float " + path(n + ".f32")).code, 0);
    ASSERT_EQ(run("--song " + path("short.bin") + " --passes 2 --tail 0.05 -o " + path(n + "2.wav")).code, 0);
  }
  ASSERT_EQ(run("--frames 22100 -o -").code, 0);
  const Bytes wav = read("a.wav");
  ASSERT_EQ(wav.size(), 44u + 22100 * 4);
  EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
  EXPECT_EQ(wav, read("b.wav"));
  EXPECT_EQ(read("a.f32").size(), 22100u * 8);
  EXPECT_EQ(read("a.f32"), read("b.f32"));
  EXPECT_EQ(read("a2.wav"), read("b2.wav"));
  EXPECT_EQ(read("stdout"), Bytes(wav.begin() + 44, wav.end()));

  // The built-in data dumped and read back renders the same.
  ASSERT_EQ(run("--dump-song " + path("song.bin") + " --dump-presets " + path("presets.bin")).code, 0);
  EXPECT_EQ(read("presets.bin").size(), 3367u);
  ASSERT_EQ(run("--song " + path("song.bin") + " --presets " + path("presets.bin") + " --frames 22100 -o " +
                path("c.wav"))
                .code,
            0);
  EXPECT_EQ(read("c.wav"), wav);
}

// A tick is 220 frames, so waits of 10 ticks take exactly 22 blocks.
TEST_F(SongRender, PassesAndFramesEndWhereAsked) {
  const Event on{0, 144, 60, 100}, off{0, 128, 60, 0};
  const struct {
    std::vector<Event> events;
    const char* options;
    size_t frames;
  } cases[] = {
      {{{10, 144, 60, 100}, {20, 128, 60, 0}}, "", 6600},
      {{{10, 144, 60, 100}, {20, 128, 60, 0}}, "--passes 3", 3 * 6600},
      {{on, {30, 128, 60, 0}}, "--passes 3", 3 * 6600},  // one wait per pass
      {{on, {30, 128, 60, 0}, on}, "--passes 4 --tail 0.01", 4 * 6600 + 500},
      {{on, off}, "--passes 3", 0},  // a pass that takes no time is played once
      {{{10, 144, 60, 100}, {20, 128, 60, 0}}, "--passes 1 --frames 10000", 10000},
      {{{10, 144, 60, 100}, {20, 128, 60, 0}}, "--frames 30000", 30000},  // loops like the player
  };
  for (const auto& c : cases) {
    write("song.bin", songImage(c.events));
    const Result result = run("--song " + path("song.bin") + " " + c.options + " -o " + path("out.wav"));
    ASSERT_EQ(result.code, 0) << c.options << result.err;
    EXPECT_EQ(wavFrames("out.wav"), c.frames) << c.options;
  }
}

TEST_F(SongRender, BadArgumentsAndFilesExitWithOneLine) {
  Bytes song = songImage({{10, 144, 60, 100}, {20, 128, 60, 0}});
  write("truncated.bin", Bytes(song.begin(), song.begin() + 70));
  song[4] = 0xF0;  // track 0 outside the image
  write("corrupt.bin", song);
  write("short.bin", Bytes(3366, 0));
  const std::string out = " -o " + path("x.wav");
  const std::string cases[] = {
      "",
      "-o",
      "--frames 150" + out,
      "--frames 0" + out,
      "--frames 1e5" + out,
      "--passes 0" + out,
      "--passes -2" + out,
      "--tail -1" + out,
      "--tail nan" + out,
      "--frames 100 --tail 1" + out,
      "--float " + path("f.f32"),
      "--bogus" + out,
      "stray" + out,
      "--info -o -",
      "--song " + path("missing.bin") + out,
      "--song " + path("truncated.bin") + out,
      "--song " + path("corrupt.bin") + out,
      "--presets " + path("short.bin") + out,
      "--song " + path("truncated.bin") + " --info",
      "--dump-song -" + out + " --float -",
  };
  for (const std::string& arguments : cases) {
    const Result result = run(arguments);
    EXPECT_EQ(result.code, 2) << arguments;
    EXPECT_TRUE(result.out.empty()) << arguments;
    ASSERT_FALSE(result.err.empty()) << arguments;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << arguments << ": " << result.err;
  }
}

// All 16 tracks pointing at one section of `events` note-ons: 3 image bytes for
// 16 decoded events each.
Bytes sharedSectionImage(size_t events) {
  Bytes image;
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) image.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put32(static_cast<uint32_t>(5 * 16 * events));
  for (int t = 0; t < 16; ++t) put32(68);
  image.resize(68 + events, 0x00);
  image.push_back(0xFF), image.push_back(0xFF);
  image.resize(image.size() + events, 144);
  image.resize(image.size() + events, 0x80 | 60);
  return image;
}

// An image that decodes to more events than any song may hold is refused before
// decoding; one inside the cap that still does not fit in the memory there is
// reports it and exits 2 instead of aborting.
TEST_F(SongRender, SongsTooLargeToDecodeExitTwo) {
  write("hostile.bin", sharedSectionImage((size_t{1} << 24) / 16 + 1));
  for (const std::string& options : {std::string("--info"), "-o " + path("x.wav")}) {
    const Result result = run("--song " + path("hostile.bin") + " " + options);
    EXPECT_EQ(result.code, 2) << options;
    EXPECT_NE(result.err.find("more than 16777216 events"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
  }
  EXPECT_TRUE(read("x.wav").empty());

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space limit does not work with the sanitizers' shadow memory";
#else
  // 2^24 events decode to 128 MiB; the built-in song fits in 100 MB of address space.
  write("large.bin", sharedSectionImage((size_t{1} << 24) / 16));
  ASSERT_EQ(run("--info").code, 0);
  const std::string limit = "ulimit -v 100000; ";
  const std::string command = limit + SONGRENDER_PATH + " --song " + path("large.bin") + " --info >/dev/null 2>" +
                              path("stderr");
  const int status = std::system(("sh -c '" + command + "'").c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  const Bytes err = read("stderr");
  EXPECT_EQ(std::string(err.begin(), err.end()), "songrender: out of memory\n");
  const int builtin = std::system(("sh -c '" + limit + SONGRENDER_PATH + " --info >/dev/null'").c_str());
  EXPECT_TRUE(WIFEXITED(builtin) && WEXITSTATUS(builtin) == 0);
#endif
}

// Every way an output can fail: the documented exit code, a one-line reason
// naming the cause, and afterwards either the complete file or no new file, an
// existing file untouched and no temporary left beside it.
TEST_F(SongRender, FailedOutputsLeaveNoWrongFile) {
  ASSERT_EQ(run("--frames 4400 -o " + path("good.wav") + " --float " + path("good.f32")).code, 0);
  const Bytes good = read("good.wav");
  const Bytes old = {'o', 'l', 'd'};
  const std::string o = "out/";  // outputs go to a folder of their own, so its listing is exact
  const std::string tool = SONGRENDER_PATH;
  ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("out/folder").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);

  const struct Case {
    std::string arguments;
    int code;
    const char* reason;  // text the message must contain
  } cases[] = {
      {"--frames 100 -o /dev/full", 1, "cannot write /dev/full: No space left on device"},
      {"-o /dev/full", 1, "No space left on device"},  // a whole pass: stops at the first failed write
      {"--frames 4400 -o /dev/null --float /dev/full", 1, "cannot write /dev/full: No space left on device"},
      {"--frames 4400 -o " + path(o + "p.wav") + " --float /dev/full", 1, "No space left on device"},
      {"--frames 4400 -o " + path(o + "p.wav") + " --float " + path(o + "missing/x.f32"), 1,
       "missing/x.f32: No such file or directory"},
      {"--frames 4400 -o " + path(o + "missing/p.wav"), 1, "No such file or directory"},
      {"--frames 4400 -o " + path(o + "folder"), 1, "folder: Is a directory"},
      {"--frames 4400 -o " + path(o + "p.wav") + " --float " + path(o + "folder"), 1, "Is a directory"},
      {"--dump-song /dev/full", 1, "No space left on device"},
      {"--dump-presets " + path(o + "folder"), 1, "Is a directory"},
      {"--frames 4400 -o - --float -", 2, "name the same file"},
      {"--frames 4400 -o " + path(o + "p.wav") + " --float " + path(o + "p.wav"), 2, "name the same file"},
      {"--frames 4400 -o " + path(o + "p.wav") + " --float " + path(o + "folder/../p.wav"), 2,
       "name the same file"},
      {"--frames 4400 -o " + path(o + "new.wav") + " --float " + path("out/./new.wav"), 2, "name the same file"},
      {"--frames 4400 -o - --float /dev/stdout", 2, "name the same file"},  // standard output is a file here
      {"--dump-song " + path(o + "p.wav") + " -o " + path(o + "p.wav"), 2, "name the same file"},
      {"--info --dump-presets /dev/stdout", 2, "would both write to standard output"},
  };
  for (const Case& c : cases) {
    write(o + "p.wav", old);
    const std::set<std::string> before = listing("out");
    const Result result = run(c.arguments);
    EXPECT_EQ(result.code, c.code) << c.arguments << ": " << result.err;
    EXPECT_NE(result.err.find(c.reason), std::string::npos) << c.arguments << ": " << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << c.arguments << ": " << result.err;
    EXPECT_EQ(result.err.find("Success"), std::string::npos) << c.arguments;
    EXPECT_EQ(listing("out"), before) << c.arguments;
    EXPECT_EQ(read(o + "p.wav"), old) << c.arguments;
  }

  // What succeeds: a replaced file is complete, also through a symbolic link
  // (the link stays, its file is replaced), into a pipe, or by a name of
  // standard output that is a pipe (the header gives the length at once).
  ASSERT_EQ(symlink("p.wav", path("out/link.wav").c_str()), 0);
  for (const std::string& name : {o + "p.wav", o + "link.wav"}) {
    write(o + "p.wav", old);
    ASSERT_EQ(run("--frames 4400 -o " + path(name) + " --float " + path(o + "p.f32")).code, 0) << name;
    EXPECT_EQ(read(o + "p.wav"), good) << name;
    EXPECT_EQ(read(o + "p.f32"), read("good.f32")) << name;
    EXPECT_EQ(listing("out"), (std::set<std::string>{"folder", "link.wav", "p.f32", "p.wav"})) << name;
  }
  struct stat link {};
  ASSERT_EQ(lstat(path("out/link.wav").c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  EXPECT_EQ(shell(tool + " --frames 4400 -o /dev/stdout | cat >" + path("piped.wav")), 0);
  EXPECT_EQ(read("piped.wav"), good);
  EXPECT_EQ(shell("cat " + path("fifo") + " >" + path("fifo.wav") + " & " + tool + " --frames 4400 -o " +
                  path("fifo") + "; code=$?; wait; exit $code"),
            0);
  EXPECT_EQ(read("fifo.wav"), good);

  // A failing output stops the render: the float mix of a whole pass would be
  // 8878100 x 8 bytes; far less of it comes before the failure is noticed.
  EXPECT_EQ(shell("{ " + tool + " -o /dev/full --float - 2>/dev/null; echo $? >" + path("code") + "; } | wc -c >" +
                  path("count")),
            0);
  EXPECT_EQ(read("code"), (Bytes{'1', '\n'}));
  const Bytes count = read("count");
  EXPECT_LT(std::stoull(std::string(count.begin(), count.end())), 8878100ull * 8 / 2);

  // A reader that goes away: a failed write (exit 1), not a silent end.
  EXPECT_EQ(shell("{ " + tool + " -o - 2>" + path("stderr") + "; echo $? >" + path("code") +
                  "; } | head -c 1000 >/dev/null"),
            0);
  EXPECT_EQ(read("code"), (Bytes{'1', '\n'}));
  const Bytes err = read("stderr");
  EXPECT_EQ(std::string(err.begin(), err.end()), "songrender: cannot write standard output: Broken pipe\n");
}

// Ctrl+C or SIGTERM while rendering: the process ends by the signal, the
// temporary file is removed and an existing file keeps its content.
TEST_F(SongRender, InterruptedRendersLeaveNoFile) {
  ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
  const Bytes old = {'o', 'l', 'd'};
  for (const int signal : {SIGINT, SIGTERM}) {
    write("out/kept.wav", old);
    for (const char* name : {"out/new.wav", "out/kept.wav"}) {
      const std::string output = path(name);
      const std::string floats = path("out/new.f32");
      const char* argv[] = {SONGRENDER_PATH, "--passes", "50", "-o", output.c_str(), "--float", floats.c_str(),
                            nullptr};
      pid_t pid = 0;
      ASSERT_EQ(posix_spawn(&pid, SONGRENDER_PATH, nullptr, nullptr, const_cast<char**>(argv), environ), 0);
      // Interrupted once rendering has begun (both temporaries have grown).
      for (int i = 0; i < 3000; ++i) {
        int grown = 0;
        for (const std::string& entry : listing("out")) {
          struct stat info {};
          if (entry[0] == '.' && stat(path("out/" + entry).c_str(), &info) == 0 && info.st_size > 0) ++grown;
        }
        if (grown == 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_EQ(kill(pid, signal), 0);
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << name << " " << status;
      EXPECT_EQ(listing("out"), (std::set<std::string>{"kept.wav"})) << name;
      EXPECT_EQ(read("out/kept.wav"), old) << name;
    }
  }
}

TEST_F(SongRender, HelpAndVersionWinOverEverythingElse) {
  for (const char* arguments : {"--help", "-h", "--bogus --help", "-o x.wav --passes 0 -h"}) {
    const Result result = run(arguments);
    EXPECT_EQ(result.code, 0) << arguments;
    EXPECT_EQ(result.out.rfind("usage: songrender", 0), 0u) << arguments;
    EXPECT_TRUE(result.err.empty()) << arguments;
  }
  const Result version = run("--frames 7 --version");
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out.rfind("songrender ", 0), 0u) << version.out;
  // As an option's value it is a file name.
  EXPECT_EQ(run("--song --help -o x.wav").code, 2);
  // Progress and the summary are for a terminal only: a script's standard error stays empty.
  const Result quiet = run("--frames 4400 -o " + path("x.wav"));
  EXPECT_EQ(quiet.code, 0);
  EXPECT_TRUE(quiet.err.empty()) << quiet.err;
}

// On a terminal: progress, then one summary line; --quiet turns both off. An
// empty song is warned about wherever standard error goes.
TEST_F(SongRender, TerminalsGetProgressAndASummary) {
  write("empty.bin", songImage({}));
  const Result empty = run("--song " + path("empty.bin") + " --tail 0.1 -o " + path("e.wav"));
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.err, "songrender: warning: the song has no events: the render is silent\n");
  EXPECT_EQ(wavFrames("e.wav"), 4500u);

  if (shell("command -v script >/dev/null") != 0) GTEST_SKIP() << "no script(1) to give the tool a terminal";
  const std::string tool = SONGRENDER_PATH;
  for (const bool quiet : {false, true}) {
    ASSERT_EQ(shell("script -qec \"" + tool + " --frames 44100 -o " + path("t.wav") + (quiet ? " --quiet" : "") +
                    "\" /dev/null >" + path("tty") + " 2>&1"),
              0);
    const Bytes bytes = read("tty");
    const std::string text(bytes.begin(), bytes.end());
    if (quiet) {
      EXPECT_EQ(text.find("songrender"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find("%"), std::string::npos) << text;
      EXPECT_NE(text.find("songrender: 44100 frames, 1.00 s, peak -"), std::string::npos) << text;
      EXPECT_NE(text.find(" dBFS, rendered in "), std::string::npos) << text;
    }
  }
}

// The instruments rendered on several threads against the sequencer thread's render:
// the whole pass of the built-in song, two seeded random preset variations (a
// quarter of the bytes replaced; 10 s, looping), and a short song's passes with a
// tail, as 16-bit output and float mix.
TEST_F(SongRender, ThreadsRenderTheSameBits) {
  ASSERT_EQ(run("--dump-presets " + path("presets.bin")).code, 0);
  const Bytes builtin = read("presets.bin");
  std::mt19937 random(17);
  for (const char* name : {"v1.bin", "v2.bin"}) {
    Bytes varied = builtin;
    for (uint8_t& byte : varied)
      if (random() % 4 == 0) byte = static_cast<uint8_t>(random() % 101);
    write(name, varied);
  }
  write("short.bin", songImage({{3, 144, 60, 100}, {40, 144, 67, 90}, {7, 128, 60, 0}, {0, 128, 67, 0}}));
  const char* cases[] = {
      "",
      "--presets " "%s/v1.bin --frames 441000",
      "--presets " "%s/v2.bin --frames 441000",
      "--song " "%s/short.bin --passes 3 --tail 0.5",
  };
  for (const char* form : cases) {
    char text[512];
    std::snprintf(text, sizeof text, form, dir.c_str());
    const std::string options = text;
    for (const char* threads : {"1", "2", "3"}) {
      const std::string n = threads;
      const Result result =
          run(options + " --threads " + n + " -o " + path(n + ".wav") + " --float " + path(n + ".f32"));
      ASSERT_EQ(result.code, 0) << options << " --threads " << n << ": " << result.err;
    }
    const Bytes one = read("1.wav");
    EXPECT_GT(one.size(), 44u + 4 * 22050) << options;
    EXPECT_EQ(read("2.wav"), one) << options;
    EXPECT_EQ(read("3.wav"), one) << options;
    EXPECT_EQ(read("2.f32"), read("1.f32")) << options;
    EXPECT_EQ(read("3.f32"), read("1.f32")) << options;
  }
  EXPECT_EQ(run("--threads 0 -o " + path("x.wav")).code, 2);
  EXPECT_EQ(run("--threads 2").code, 2);
}

TEST_F(SongRender, InfoSummarizesTheSong) {
  write("song.bin", songImage({{10, 144, 62, 100}, {20, 128, 62, 0}, {300, 144, 50, 0}}));
  const Result result = run("--song " + path("song.bin") + " --info");
  ASSERT_EQ(result.code, 0) << result.err;
  EXPECT_NE(result.out.find("    0       3    330  50..62\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("   15       0      0  -\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("songLength 15\n"), std::string::npos) << result.out;
  EXPECT_TRUE(run("--info").out.find("songLength") != std::string::npos);
}

}  // namespace

#endif
