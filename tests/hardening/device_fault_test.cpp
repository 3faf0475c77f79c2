// Device faults during playback: the sequencer thread plays through the real device
// logic into a sound buffer whose play cursor runs in real time, and the test breaks
// the buffer under it: lost memory that a restore brings back, lost memory that
// stays lost, a lock that fails, an underrun. Playback goes on as the device logic
// says (restore and continue; release the buffer and go on paced by the virtual
// cursor; wait for the cursor to come round), the frame count keeps to real time,
// and the sequencer thread never spins: its CPU time stays a small share of the
// wall time (a sanity bound, not a speed measurement).
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "app/engine.h"
#include "app/run_program.h"
#include "app/song_player.h"
#include "audio/direct_sound_device.h"
#include "song/decoded_song.h"
#include "song/preset_table.h"
#include "synth/instrument.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kBufferBytes = 176400;
constexpr uint32_t kBytesPerSecond = 176400;

// A looping buffer whose play cursor advances at 176400 bytes per second of real
// time while it plays; faults are switched on by the test thread.
class ClockedBuffer final : public SoundBuffer {
 public:
  ClockedBuffer() : memory(kBufferBytes, 0) {}

  HResult getCurrentPosition(uint32_t* play, uint32_t* write) override {
    *play = *write = cursor();
    return kResultOk;
  }
  HResult lock(uint32_t offset, uint32_t bytes, void** region1, uint32_t* length1, void** region2, uint32_t* length2,
               uint32_t) override {
    if (lost) return kResultBufferLost;
    if (const HResult result = lockResult; result != kResultOk) return result;
    if (offset >= kBufferBytes || bytes > kBufferBytes) return kResultInvalidParam;
    const uint32_t first = std::min(bytes, kBufferBytes - offset);
    *region1 = memory.data() + offset;
    *length1 = first;
    *region2 = first < bytes ? memory.data() : nullptr;
    *length2 = bytes - first;
    return kResultOk;
  }
  HResult unlock(void*, uint32_t, void*, uint32_t) override { return kResultOk; }
  HResult restore() override {
    ++restores;
    if (restoreRepairs) lost = false;
    return kResultOk;
  }
  HResult setCurrentPosition(uint32_t offset) override {
    startOffset = offset;
    return kResultOk;
  }
  HResult play(uint32_t, uint32_t, uint32_t) override {
    playStart = Clock::now();
    playing = true;
    return kResultOk;
  }
  HResult stop() override {
    playing = false;
    return kResultOk;
  }
  void release() override { released = true; }

  // Moves the play cursor ahead, as a stalled writer would find it.
  void skip(uint32_t bytes) { skipped += bytes; }

  std::atomic<bool> lost{false};
  std::atomic<bool> restoreRepairs{true};
  std::atomic<HResult> lockResult{kResultOk};
  std::atomic<int> restores{0};
  std::atomic<bool> released{false};

 private:
  uint32_t cursor() const {
    if (!playing) return startOffset;
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - playStart.load());
    const uint64_t bytes = static_cast<uint64_t>(elapsed.count()) * kBytesPerSecond / 1000000 / 4 * 4;
    return static_cast<uint32_t>((startOffset + skipped + bytes) % kBufferBytes);
  }

  std::vector<uint8_t> memory;
  std::atomic<Clock::time_point> playStart{};
  std::atomic<bool> playing{false};
  std::atomic<uint32_t> startOffset{0};
  std::atomic<uint64_t> skipped{0};
};

class ClockedSystem final : public SoundSystem {
 public:
  HResult setCooperativeLevel(void*, uint32_t) override { return kResultOk; }
  HResult createSoundBuffer(const BufferDescription& description, SoundBuffer** out) override {
    if (description.bufferBytes != kBufferBytes) return kResultInvalidParam;
    *out = &buffer;
    return kResultOk;
  }
  void release() override {}
  ClockedBuffer buffer;
};

// Real sleeps, real threads, the clocked buffer; one test at a time.
struct ClockedPlatform {
  ClockedPlatform() {
    current = this;
    platform = {&create, &message, &sleep, &window, &createThread, &joinThread, &dialog, nullptr};
  }
  ~ClockedPlatform() { current = nullptr; }

  Platform platform{};
  ClockedSystem system;
  std::atomic<int> messages{0};
  static inline ClockedPlatform* current = nullptr;

 private:
  static HResult create(SoundSystem** out) {
    *out = &current->system;
    return kResultOk;
  }
  static void message(const char*, const char*, uint32_t) { ++current->messages; }
  static void sleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  static WindowHandle window() { return nullptr; }
  static ThreadHandle createThread(void (*main)(void*), void* argument) { return new std::thread(main, argument); }
  static void joinThread(ThreadHandle handle) {
    auto* thread = static_cast<std::thread*>(handle);
    thread->join();
    delete thread;
  }
  static int dialog() { return 0; }
};

// A song long enough for every case: one track of notes a tick apart.
std::vector<uint8_t> longSong() {
  constexpr uint32_t kEvents = 20000;
  std::vector<uint8_t> image(kSongHeaderBytes, 0);
  auto put32 = [&image](std::size_t at, uint32_t v) {
    for (int b = 0; b < 4; ++b) image[at + b] = static_cast<uint8_t>(v >> (8 * b));
  };
  put32(0, 5 * kEvents);
  const uint32_t track0 = kSongHeaderBytes;
  put32(4, track0);
  for (uint32_t e = 0; e < kEvents; ++e) image.push_back(2);  // delta 1
  image.push_back(0xFF), image.push_back(0xFF);
  for (uint32_t e = 0; e < kEvents; ++e) image.push_back(e % 2 == 0 ? kStatusNoteOn : kStatusNoteOff);
  for (uint32_t e = 0; e < kEvents; ++e) image.push_back(kNoteFullVelocity | 60);
  for (int t = 1; t < kTrackCount; ++t) {  // empty tracks: the end code alone
    put32(4 + 4 * t, static_cast<uint32_t>(image.size()));
    image.push_back(0xFF), image.push_back(0xFF);
  }
  return image;
}

double threadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// What the sequencer thread sees, sampled after every block or wait; the test
// thread reads the device only through these.
struct Pacing {
  DirectSoundDevice* device = nullptr;
  std::atomic<int64_t> frames{0};
  std::atomic<bool> bufferGone{false};
  std::atomic<bool> first{true};
  std::atomic<double> cpuStart{0}, cpuNow{0};
  std::atomic<int64_t> calls{0};
};

void sample(void* data, int32_t track, int32_t, int32_t, float) {
  if (track != -1) return;
  auto& p = *static_cast<Pacing*>(data);
  const double cpu = threadSeconds();
  if (p.first.exchange(false)) p.cpuStart = cpu;
  p.cpuNow = cpu;
  ++p.calls;
  p.frames = p.device->framesWritten();
  p.bufferGone = p.device->soundBuffer == nullptr;
}

class DeviceFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    song = longSong();
    ASSERT_EQ(validateSongImage(song.data(), song.size()), "");
    std::vector<uint8_t> presets(kPresetTableBytes, 0);  // silent: the cost is the waiting
    player = createPlayer(platform.platform);
    loadAndOpen(*player, song.data(), presets.data());
    device = static_cast<DirectSoundDevice*>(player->device);
    pacing.device = device;
    player->observer = &sample;
    player->observerData = &pacing;
    player->startSequencer();
    launched = Clock::now();
    // The cursor has left offset 0 before the first block, so writing starts when it
    // comes round (the primed second of silence plays first): wait for that.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (pacing.frames < 8820 && Clock::now() < deadline) wait(0.01);
    ASSERT_GE(pacing.frames, 8820);
    started = Clock::now();
    startSeconds = std::chrono::duration<double>(started - launched).count();
    startFrames = pacing.frames;
  }
  void TearDown() override {
    player->stopSequencer();
    delete player->engine;
    delete player->device;
    releaseDecodedSong(player->song);
    delete player;
  }

  double seconds() const { return std::chrono::duration<double>(Clock::now() - started).count(); }
  int64_t frames() const { return pacing.frames; }
  static void wait(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

  // The frame count is never more than the write-ahead limit (plus a block) ahead
  // of real time since `since`, and not far behind it.
  void expectPaced(double since, int64_t framesAtSince, double behindAllowed) {
    const double elapsed = seconds() - since;
    const auto written = static_cast<double>(frames() - framesAtSince);
    EXPECT_LE(written, elapsed * 44100.0 + kBufferBytes / 8 / 4 + 200);
    EXPECT_GE(written, (elapsed - behindAllowed) * 44100.0);
  }
  // The sequencer thread's CPU time over its wall time stays far from a spin.
  void expectNoSpin() {
    const double wall = seconds() + startSeconds;
    const double cpu = pacing.cpuNow - pacing.cpuStart;
    RecordProperty("cpu_share_percent", static_cast<int>(100.0 * cpu / wall));
    EXPECT_LT(cpu, 0.3 * wall) << "sequencer CPU " << cpu << " s over " << wall << " s";
  }

  ClockedPlatform platform;
  std::vector<uint8_t> song;
  SongPlayer* player = nullptr;
  DirectSoundDevice* device = nullptr;
  Pacing pacing;
  Clock::time_point started;
  int64_t startFrames = 0;
  Clock::time_point launched;
  double startSeconds = 0;
};

TEST_F(DeviceFaults, LostBufferIsRestoredAndPlaybackContinues) {
  wait(0.3);
  platform.system.buffer.lost = true;  // the next lock finds the memory lost; restore repairs it
  wait(0.7);
  EXPECT_GE(platform.system.buffer.restores, 1);
  EXPECT_FALSE(platform.system.buffer.released);
  EXPECT_FALSE(pacing.bufferGone);
  expectPaced(0.0, startFrames, 0.25);
  expectNoSpin();
}

TEST_F(DeviceFaults, BufferThatStaysLostIsReleasedAndTheVirtualCursorPacesOn) {
  wait(0.3);
  platform.system.buffer.restoreRepairs = false;
  platform.system.buffer.lost = true;
  wait(0.2);
  EXPECT_TRUE(platform.system.buffer.released);
  EXPECT_TRUE(pacing.bufferGone);
  const double since = seconds();
  const int64_t at = frames();
  wait(0.8);
  expectPaced(since, at, 0.25);
  expectNoSpin();
}

TEST_F(DeviceFaults, FailingLockReleasesTheBufferAndPlaybackKeepsItsPace) {
  wait(0.3);
  platform.system.buffer.lockResult = kResultFail;
  wait(0.2);
  EXPECT_TRUE(platform.system.buffer.released);
  const double since = seconds();
  const int64_t at = frames();
  wait(0.8);
  expectPaced(since, at, 0.25);
  expectNoSpin();
}

TEST_F(DeviceFaults, UnderrunPausesWritingUntilTheCursorComesRound) {
  wait(0.3);
  const int64_t before = frames();
  platform.system.buffer.skip(kBufferBytes / 2);  // the cursor jumps half a second ahead
  wait(0.1);
  // Writing waits: the distance now reads as most of the buffer.
  EXPECT_LE(frames() - before, 500);
  wait(0.9);  // about 0.4 s later the cursor is within an eighth below the write offset
  EXPECT_GT(frames() - before, 44100 / 4);
  EXPECT_FALSE(platform.system.buffer.released);
  expectNoSpin();
}

}  // namespace
