/*
 * Tests the device that converts a float stereo mix into interleaved 16-bit PCM and streams it
 * into a looping sound buffer through a scripted platform. Conversion tests fix the per-sample
 * scale, rounding and clipping, the eight-frame block path and the level returned per block, and
 * registry tests cover the generator slots. The other tests call init, prime, start and
 * renderBlock in that order and check the buffer calls and messages the script records. These
 * include failures, a lost buffer and a device with no buffer that the clock paces, and the
 * offline sink receives each block written after start.
 */
#include "audio/direct_sound_device.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

#include "audio/scripted_sound_buffer.h"
#include "platform/offline/offline_platform.h"

namespace {

// Distinct, nonzero pointer values (64, 128, 192, ...) that the registry only stores and compares;
// n + 1 keeps n = 0 from giving null, which marks a free slot.
Instrument* fakeGenerator(int n) { return reinterpret_cast<Instrument*>(static_cast<uintptr_t>(n + 1) * 64); }

// Samples are scaled by 4000, rounded half to even and clipped to the int16 range: 0.000375 gives
// 1.5 and rounds to 2, 0.000625 gives 2.5 and also rounds to 2, 8.19175 reaches 32767 exactly, and
// NaN of either sign gives 0.
TEST(Conversion, ScalesRoundsToEvenAndClips) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    float x;
    int16_t pcm;
  } cases[] = {
      {0.0f, 0},          {1.0f, 4000},        {-1.0f, -4000},     {0.125f, 500},
      {8.19175f, 32767},  {8.2f, 32767},       {1e30f, 32767},     {-8.192f, -32768},
      {-9.0f, -32768},    {0.000125f, 0},      {0.000375f, 2},     {0.000625f, 2},
      {-0.000375f, -2},   {nan, 0},            {-nan, 0},          {std::numeric_limits<float>::infinity(), 32767},
      {-std::numeric_limits<float>::infinity(), -32768},
  };
  for (const auto& c : cases) EXPECT_EQ(DirectSoundDevice::convertSample(c.x), c.pcm) << c.x;
}

// convertBlock returns 0.02 times the sum over frames of the left and right magnitudes: 100 frames
// of 0.5 and -0.5 give 100 × 1 × 0.02 = 2.
TEST(Conversion, LevelIsSummedWithOneRoundingPerFrame) {
  float left[100], right[100];
  int16_t pcm[200];
  const StereoBuffer mix{left, right};

  std::fill_n(left, 100, 0.0f), std::fill_n(right, 100, 0.0f);
  EXPECT_EQ(DirectSoundDevice::convertBlock(mix, pcm, 100), 0.0f);

  std::fill_n(left, 100, 0.5f), std::fill_n(right, 100, -0.5f);
  EXPECT_EQ(DirectSoundDevice::convertBlock(mix, pcm, 100), 2.0f);
  EXPECT_EQ(pcm[0], 2000);
  EXPECT_EQ(pcm[199], -2000);

  // 1 + 2^-24 + 2^-24: two float additions would both round back to 1.
  std::fill_n(left, 100, 0.0f), std::fill_n(right, 100, 0.0f);
  left[0] = 1.0f;
  // The two tiny samples of frame 1 add to 2^-23 before joining the running sum, so the total
  // stays exactly 1 + 2^-23.
  left[1] = right[1] = std::ldexp(1.0f, -24);
  EXPECT_EQ(DirectSoundDevice::convertBlock(mix, pcm, 100), (1.0f + std::ldexp(1.0f, -23)) * 0.02f);
}

// The block conversion (eight frames at a time where it can) gives convertSample's
// value for every sample: halfway points of both parities, clipping edges, -0, NaN and
// infinities, random values, in every position of a block and its tail.
TEST(Conversion, BlockConvertsEachSampleAsConvertSample) {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> values = {0.0f, -0.0f, 0.000125f, 0.000375f, -0.000375f, 0.000625f, 8.19175f, 8.191875f,
                               -8.192f, -8.192125f, 8.2f, -9.0f, 1e30f, -1e30f, inf, -inf,
                               std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                               std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::max()};
  // (k + 0.5) / 4000 scales to k + 0.5, a halfway case next to even and odd integers alike, for k
  // from -40 to 40.
  for (int k = -40; k <= 40; ++k) values.push_back((static_cast<float>(k) + 0.5f) / 4000.0f);
  uint32_t seed = 12345;
  for (int k = 0; k < 400; ++k) {
    seed = seed * 1664525u + 1013904223u;
    // The top 24 bits of the fixed-seed generator give a fraction in [0, 1), spread to [-10, 10),
    // past the ±8.192 clipping edges.
    values.push_back((static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 20.0f);
  }
  // 1 is below one eight-frame group, 8 is exactly one, 7 and 9 are a tail alone or after a group,
  // and 100 is twelve groups plus a tail of 4.
  for (int frames : {1, 7, 8, 9, 100}) {
    // Stepping the start by 5 moves each value through different positions within a group and the
    // tail.
    for (size_t start = 0; start + frames <= values.size(); start += 5) {
      std::vector<float> left(values.begin() + start, values.begin() + start + frames);
      std::vector<float> right(left.rbegin(), left.rend());
      std::vector<int16_t> pcm(2 * frames);
      DirectSoundDevice::convertSamples(StereoBuffer{left.data(), right.data()}, pcm.data(), frames);
      for (int i = 0; i < frames; ++i) {
        ASSERT_EQ(pcm[2 * i], DirectSoundDevice::convertSample(left[i])) << left[i];
        ASSERT_EQ(pcm[2 * i + 1], DirectSoundDevice::convertSample(right[i])) << right[i];
      }
    }
  }
}

TEST(Registry, FillsFirstFreeSlotAndIgnoresOverflowAndUnknowns) {
  ScriptedPlatform script;
  DirectSoundDevice device(script.platform);
  EXPECT_EQ(device.framesWritten(), 0);
  EXPECT_EQ(device.outputLevel(), 0.0f);

  // addGenerator takes the first null slot, so five adds fill slots 0 to 4; removing generator 2
  // frees slot 2, and removing an unregistered pointer changes nothing.
  for (int i = 0; i < 5; ++i) device.addGenerator(fakeGenerator(i), i);
  device.removeGenerator(fakeGenerator(2));
  device.removeGenerator(fakeGenerator(99));
  EXPECT_EQ(device.generators[2], nullptr);
  // The next add reuses slot 2, the first free one, and stores its tag in the parallel
  // generatorTags array.
  device.addGenerator(fakeGenerator(7), 7);
  EXPECT_EQ(device.generators[1], fakeGenerator(1));
  EXPECT_EQ(device.generators[2], fakeGenerator(7));
  EXPECT_EQ(device.generatorTags[2], 7);
  EXPECT_EQ(device.generators[3], fakeGenerator(3));
  EXPECT_EQ(device.generators[5], nullptr);

  // Slots 5 to 255 fill the table, so the add of generator 300 finds no free slot and is dropped.
  for (int i = 5; i < 256; ++i) device.addGenerator(fakeGenerator(i), i);
  device.addGenerator(fakeGenerator(300), 300);
  for (int i = 0; i < 256; ++i) EXPECT_NE(device.generators[i], fakeGenerator(300));

  // Duplicates are allowed: the same generator twice fills two slots.
  device.removeGenerator(fakeGenerator(10));
  device.removeGenerator(fakeGenerator(11));
  // With slots 10 and 11 freed, two adds of the same pointer take them in order.
  device.addGenerator(fakeGenerator(1), 0);
  device.addGenerator(fakeGenerator(1), 0);
  EXPECT_EQ(device.generators[10], fakeGenerator(1));
  EXPECT_EQ(device.generators[11], fakeGenerator(1));
}

// The base AudioDevice accepts init and start, but renderBlock returns false both before and after
// start and counts no frames.
TEST(Registry, PlainDeviceRendersNothing) {
  AudioDevice device;
  EXPECT_TRUE(device.init(nullptr, 1000));
  EXPECT_FALSE(device.renderBlock());
  EXPECT_TRUE(device.start());
  EXPECT_FALSE(device.renderBlock());
  EXPECT_EQ(device.framesWritten(), 0);
  EXPECT_EQ(device.outputLevel(), 0.0f);
}

TEST(Init, CreatesTheBufferAsDescribed) {
  ScriptedPlatform script;
  DirectSoundDevice device(script.platform);
  void* window = &script;
  ASSERT_TRUE(device.init(window, 500));
  EXPECT_EQ(script.system.cooperativeWindow, window);
  EXPECT_EQ(script.system.cooperativeLevel, 1u);
  EXPECT_EQ(script.system.flags, 0x18100u);
  // 44100 frames per second of two 16-bit channels is 176400 bytes per second, so 500 ms gives
  // 88200.
  EXPECT_EQ(device.bufferBytes, 88200u);
  EXPECT_EQ(script.system.bufferBytes, 88200u);
  const WaveFormat& f = script.system.format;
  EXPECT_EQ(f.formatTag, 1);
  EXPECT_EQ(f.channels, 2);
  EXPECT_EQ(f.samplesPerSec, 44100u);
  EXPECT_EQ(f.avgBytesPerSec, 176400u);
  EXPECT_EQ(f.blockAlign, 4);
  EXPECT_EQ(f.bitsPerSample, 16);
  EXPECT_EQ(device.soundBuffer, &script.system.buffer);
  EXPECT_TRUE(script.messages.empty());

  // Priming silences the whole buffer; start rewinds, plays looping and resets the count.
  ASSERT_TRUE(device.prime());
  EXPECT_EQ(script.system.buffer.memory, std::vector<uint8_t>(88200, 0));
  device.frameCounter = 500;
  EXPECT_TRUE(device.start());
  EXPECT_EQ(device.framesWritten(), 0);
  EXPECT_EQ(script.system.buffer.positionSets, 1);
  EXPECT_EQ(script.system.buffer.playFlags, 1u);
}

TEST(Init, FailuresShowTheirMessages) {
  enum Failing { kCreate, kCooperative, kBuffer, kPlay };
  const struct {
    Failing failing;
    bool initResult;
    const char* text;
    const char* caption;
    uint32_t style;
  } cases[] = {
      {kCreate, false, "Couldn't create DirectSound object!", "Error", 0x10},
      {kCooperative, false, "Couldn't set cooperative level for sound!", "Error", 0x10},
      {kBuffer, true, "Could Not Create Direct Sound Buffer", "Error!", 0},
      {kPlay, true, "Could Not Play Direct Sound Buffer", "Error!", 0},
  };
  // Creation and cooperative-level failures make init return false, while buffer and play failures
  // still let it return true; in each case start returns false and exactly one message box is
  // shown.
  for (const auto& c : cases) {
    ScriptedPlatform script;
    if (c.failing == kCreate) script.createResult = kResultFail;
    if (c.failing == kCooperative) script.system.cooperativeResult = kResultFail;
    if (c.failing == kBuffer) script.system.bufferResult = kResultFail;
    if (c.failing == kPlay) script.system.buffer.playResult = 1;  // any result but 0 fails
    DirectSoundDevice device(script.platform);
    EXPECT_EQ(device.init(nullptr, 1000), c.initResult) << c.text;
    EXPECT_EQ(device.start(), false) << c.text;
    ASSERT_EQ(script.messages.size(), 1u) << c.text;
    EXPECT_EQ(script.messages[0].text, c.text);
    EXPECT_EQ(script.messages[0].caption, c.caption);
    EXPECT_EQ(script.messages[0].style, c.style);
    // The device keeps its DirectSound object only when the failure comes at buffer creation or
    // later, and releases it once only on the cooperative-level failure; a sound buffer survives
    // only a failed play.
    EXPECT_EQ(device.directSound != nullptr, c.failing >= kBuffer) << c.text;
    EXPECT_EQ(script.system.releases, c.failing == kCooperative ? 1 : 0) << c.text;
    EXPECT_EQ(device.soundBuffer != nullptr, c.failing == kPlay) << c.text;
    device.directSound = nullptr;  // the scripted system belongs to the test
    device.soundBuffer = nullptr;
  }
}

class StreamingTest : public ::testing::Test {
 protected:
  // Each streaming test starts from a primed, playing one-second buffer of 176400 bytes.
  void SetUp() override {
    ASSERT_TRUE(device.init(nullptr, 1000));
    ASSERT_TRUE(device.prime());
    ASSERT_TRUE(device.start());
  }
  void TearDown() override {
    device.soundBuffer = nullptr;
    device.directSound = nullptr;
  }
  ScriptedSoundBuffer& buffer() { return script.system.buffer; }

  ScriptedPlatform script;
  DirectSoundDevice device{script.platform};
};

// Where it may not write, the device sleeps 1 ms, or, where the platform signals
// play cursor moves, waits for a move counted from before its look at the cursor
// (a move during the look ends that wait at once).
TEST_F(StreamingTest, WritesOnlyWhileLessThanAnEighthIsQueued) {
  for (const bool signalled : {false, true}) {
    SCOPED_TRACE(signalled ? "waiting for cursor moves" : "sleeping 1 ms");
    if (signalled) script.signalCursorMoves();
    const struct {
      uint32_t writeOffset, playCursor;
      bool renders;
    } cases[] = {
        {0, 0, true},            // distance 0
        {0, 400, false},         // distance 176000: the cursor has left offset 0
        {0, 154400, true},       // cursor past seven eighths: distance 22000
        {0, 154350, false},      // distance exactly 22050 (= 176400 / 8)
        {22000, 0, true},        // distance 22000
        {22050, 0, false},       // distance 22050
        {400, 800, false},       // underrun: the cursor overtook the write offset
        {176000, 175600, true},  // distance 400
    };
    // A block renders only while the bytes queued ahead of the play cursor, (writeOffset -
    // playCursor) mod 176400, are below 22050, one eighth of the buffer; a cursor ahead of the
    // write offset wraps to a large distance, so an underrun also holds the write back.
    for (const auto& c : cases) {
      device.writeOffset = c.writeOffset;
      buffer().playCursor = c.playCursor;
      device.frameCounter = 1000;
      device.lastLevel = 0.5f;
      const int sleeps = script.sleeps;
      const std::size_t waits = script.cursorWaits.size();
      const uint32_t looksBefore = buffer().positionReads;
      // Each rendered block is 100 frames, or 400 bytes: the count goes from 1000 to 1100, and the
      // level is recomputed as 0 with no generators registered.
      EXPECT_EQ(device.renderBlock(), c.renders) << c.writeOffset << " " << c.playCursor;
      EXPECT_EQ(device.framesWritten(), c.renders ? 1100 : 1000);
      EXPECT_EQ(device.outputLevel(), c.renders ? 0.0f : 0.5f);
      // A held-back call either sleeps once or, with cursor signals, waits once for a move counted
      // from the position-read count taken before the call.
      EXPECT_EQ(script.sleeps - sleeps, c.renders || signalled ? 0 : 1);
      ASSERT_EQ(script.cursorWaits.size() - waits, c.renders || !signalled ? 0u : 1u);
      if (!c.renders && signalled) {
        EXPECT_EQ(script.cursorWaits.back().seen, looksBefore);
        EXPECT_EQ(script.cursorWaits.back().timeoutMicroseconds, DirectSoundDevice::kPlayCursorWaitMicroseconds);
      }
      // The offset advances 400 bytes and wraps: 176000 + 400 gives 0.
      EXPECT_EQ(device.writeOffset, c.renders ? (c.writeOffset + 400) % 176400 : c.writeOffset);
    }
  }
}

TEST(Streaming, BlockPastTheEndIsWrittenAsTwoRegions) {
  ScriptedPlatform half;
  DirectSoundDevice device(half.platform);
  // A 500 ms buffer holds 88200 bytes, so from offset 88000 only 200 bytes fit before the end.
  ASSERT_TRUE(device.init(nullptr, 500));
  ScriptedSoundBuffer& buffer = half.system.buffer;
  int16_t block[200];
  std::iota(block, block + 200, int16_t{1});
  device.writeOffset = 88000;
  ASSERT_TRUE(device.writeBlock(block));
  EXPECT_EQ(device.writeOffset, 200u);
  // The first 200 bytes (samples 0 to 99) land at 88000 and the next 200 (samples 100 to 199) wrap
  // to offset 0, leaving the offset at 200; byte 200 must keep its 0xAA.
  EXPECT_EQ(std::memcmp(buffer.memory.data() + 88000, block, 200), 0);
  EXPECT_EQ(std::memcmp(buffer.memory.data(), block + 100, 200), 0);
  EXPECT_EQ(buffer.memory[200], 0xAA);
  EXPECT_EQ(buffer.unlocks.back(), 400u);
  device.soundBuffer = nullptr;
  device.directSound = nullptr;
}

TEST_F(StreamingTest, LostBufferIsRestoredAndLockedOnceMore) {
  // A lost buffer is restored once and the block still lands, advancing the offset 400 bytes
  // without a release; only the prime and the retry reach an unlock.
  buffer().lost = true;
  EXPECT_TRUE(device.renderBlock());
  EXPECT_EQ(buffer().restores, 1);
  EXPECT_EQ(buffer().locks.size(), 3u);  // prime, lost, retry
  EXPECT_EQ(buffer().unlocks.size(), 2u);
  EXPECT_EQ(device.writeOffset, 400u);
  EXPECT_EQ(buffer().releases, 0);
}

// Every way the buffer can fail while writing releases it, without a message;
// later operations leave it alone and the device still renders.
TEST(BufferFailure, ReleasesTheBufferAndLeavesItAlone) {
  enum Failure { kStaysLost, kLockFails, kUnlockFails };
  // Each failure is tried in prime and in a render after start: the buffer stays lost after its
  // one restore, the lock fails, or the unlock returns nonzero.
  for (const bool inPrime : {true, false}) {
    for (const Failure failure : {kStaysLost, kLockFails, kUnlockFails}) {
      ScriptedPlatform script;
      DirectSoundDevice device(script.platform);
      ASSERT_TRUE(device.init(nullptr, 1000));
      ScriptedSoundBuffer& buffer = script.system.buffer;
      if (!inPrime) {
        ASSERT_TRUE(device.prime() && device.start());
      }
      buffer.lost = failure == kStaysLost;
      buffer.restoreRepairs = false;
      if (failure == kLockFails) buffer.lockResult = kResultFail;
      if (failure == kUnlockFails) buffer.unlockResult = 1;
      if (inPrime) {
        EXPECT_FALSE(device.prime());
      } else {
        // A failed write still counts as rendered: renderBlock returns true, but the offset stays
        // at 0.
        EXPECT_TRUE(device.renderBlock());
        EXPECT_EQ(device.writeOffset, 0u);
      }
      EXPECT_EQ(buffer.restores, failure == kStaysLost ? 1 : 0);
      EXPECT_EQ(buffer.releases, 1);
      EXPECT_EQ(device.soundBuffer, nullptr);

      EXPECT_FALSE(device.prime());
      // After the release prime fails and writeBlock refuses, yet renderBlock keeps returning
      // true; start resets the count, so three blocks give 300 frames in both variants.
      device.start();
      for (int i = 0; i < 3; ++i) EXPECT_TRUE(device.renderBlock());
      EXPECT_FALSE(device.writeBlock(device.pcmBlock));
      device.stop();
      EXPECT_EQ(device.framesWritten(), 300);
      EXPECT_EQ(buffer.callsAfterRelease, 0);
      EXPECT_TRUE(script.messages.empty());
      device.directSound = nullptr;
    }
  }
}

// Without a buffer a virtual play cursor, running on the platform clock, paces
// the rendering as a one-second buffer would, with 1 ms sleeps even where the
// platform could signal the moves of a real buffer's cursor.
TEST(NoBuffer, PacedInRealTimeByTheClock) {
  // With creation failing, init, prime and start all report false, yet renderBlock runs against a
  // virtual cursor.
  for (const bool signalled : {false, true}) {
    SCOPED_TRACE(signalled ? "platform signals cursor moves" : "platform without signals");
    ScriptedPlatform script;
    if (signalled) script.signalCursorMoves();
    script.createResult = kResultFail;
    DirectSoundDevice device(script.platform);
    EXPECT_FALSE(device.init(nullptr, 1000));
    EXPECT_FALSE(device.prime());
    EXPECT_FALSE(device.start());
    auto rendersUntilAhead = [&] {
      int blocks = 0;
      while (device.renderBlock()) ++blocks;
      return blocks;
    };
    // 56 blocks reach the write-ahead limit of 22050 bytes.
    EXPECT_EQ(rendersUntilAhead(), 56);
    // 55 blocks put 22000 bytes ahead, still under the limit, so the 56th is written; at 22400
    // ahead the next call holds back with one sleep.
    EXPECT_EQ(script.sleeps, 1);
    EXPECT_EQ(device.framesWritten(), 5600);
    // One second later one second more has been rendered.
    script.microseconds += 1000000;
    // A second of virtual play drains 44100 frames, which is 441 blocks of 100.
    EXPECT_EQ(rendersUntilAhead(), 441);
    // Each ms of sleep lets 44.1 frames play: about one block per 2.27 ms.
    script.microsecondsPerSleep = 1000;
    const int64_t framesBefore = device.framesWritten();
    const int sleepsBefore = script.sleeps;
    for (int i = 0; i < 1000; ++i) device.renderBlock();
    EXPECT_NEAR(static_cast<double>(device.framesWritten() - framesBefore), 44.1 * (script.sleeps - sleepsBefore), 100);
    // After a stall longer than the buffer it resumes from now, without a burst.
    script.microsecondsPerSleep = 0;
    script.microseconds += 10000000;
    // A ten-second jump of the clock yields only the 56 blocks of a fresh start, not the 4410
    // blocks that ten seconds would hold.
    EXPECT_EQ(rendersUntilAhead(), 56);
    EXPECT_EQ(device.soundBuffer, nullptr);
    EXPECT_TRUE(script.cursorWaits.empty());
  }
}

TEST(Offline, SinkReceivesEveryBlockAfterPlayButNotThePriming) {
  PcmCapture capture;
  setOfflineSink(&capture);
  {
    DirectSoundDevice device(offlinePlatform());
    ASSERT_TRUE(device.init(nullptr, 500));  // 88200 bytes: blocks straddle the end
    ASSERT_TRUE(device.prime());
    EXPECT_TRUE(capture.bytes.empty());
    ASSERT_TRUE(device.start());
    float seen = 0.0f;
    device.mixObserverData = &seen;
    device.mixObserver = [](void* data, const StereoBuffer& mix, int frames) {
      *static_cast<float*>(data) += static_cast<float>(frames);
      mix.left[0] = 0.25f;  // shows the observer sees the mix before conversion
    };
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(device.renderBlock());
    EXPECT_EQ(seen, 50000.0f);
    device.stop();
    // After stop a render still succeeds and still reaches the sink, which makes 501 blocks of 400
    // bytes.
    EXPECT_TRUE(device.renderBlock());
  }
  setOfflineSink(nullptr);
  ASSERT_EQ(capture.bytes.size(), 501u * 400);
  const std::vector<int16_t> samples = capture.samples();
  // Only the left sample of each block's first frame, index 0 of every 200 samples, is nonzero:
  // the observer's 0.25 times 4000 gives 1000.
  for (size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(samples[i], i % 200 == 0 ? 1000 : 0) << i;
}

}  // namespace
