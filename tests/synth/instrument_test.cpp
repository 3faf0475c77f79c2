#include "synth/instrument.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "base/memory.h"
#include "synth/module_set.h"
#include "synth/test_sounds.h"
#include "synth/voice.h"

// Every C++ allocation of the test program is counted, so that a test can show
// that rendering allocates nothing once warmed up. The replacements pair malloc with
// free; GCC does not see that this new is the program's and warns about the pairing.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
namespace {
std::atomic<std::size_t> newCalls{0};
}

void* operator new(std::size_t bytes) {
  newCalls.fetch_add(1, std::memory_order_relaxed);
  if (void* block = std::malloc(bytes == 0 ? 1 : bytes)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace {

constexpr int kFrames = Instrument::kRequestFrames;

struct Request {
  float left[kFrames];
  float right[kFrames];
  explicit Request(float value = 0.0f) {
    for (int i = 0; i < kFrames; ++i) left[i] = right[i] = value;
  }
  StereoBuffer buffer() { return StereoBuffer{left, right}; }
};

// A sound that uses every module: a sine in nine unison copies, white noise,
// two filters in parallel and all five effects.
void setRichSound(ParameterBlock& p) {
  p.setValue(0, 10.0f);   // voice gain 1
  p.setValue(2, 16.0f);   // poly
  p.setValue(5, 9.0f);    // unison copies
  p.setValue(4, 0.5f);    // detune spread
  p.setValue(242, 0.5f);  // pan spread
  setPlainOscillator(p, 0, 1.0f, 0.5f, 0.5f);  // sine
  setPlainOscillator(p, 1, 3.0f, 0.3f, 0.5f);  // falling saw
  p.setValue(86, 1.0f);   // white noise
  p.setValue(87, 0.1f);
  p.setValue(90, 0.5f);
  p.setValue(1, 1.0f);    // parallel filters
  p.setValue(176, 1.0f);
  p.setValue(177, 50.0f);
  p.setValue(190, 1.0f);
  p.setValue(191, 30.0f);
  for (int effect : {244, 211, 215, 220, 224}) p.setValue(effect, 1.0f);
  p.setValue(218, 1.0f);  // distortion at full resolution, no hold
  p.setValue(219, 1.0f);
  p.setValue(221, 120.0f);
  p.setValue(222, 180.0f);
  p.setValue(223, 0.3f);
  p.setValue(227, 0.3f);
  p.setValue(228, 0.5f);
}

TEST(Instrument, ConstructionLeavesTheGateCountingAndNoModuleSetUsed) {
  Instrument instrument;
  EXPECT_EQ(instrument.moduleSetCount, 1);
  EXPECT_EQ(instrument.sampleRate, 44100);
  for (const ChannelState& channel : instrument.channels) EXPECT_EQ(channel.silenceCounter, 3);
  EXPECT_EQ(instrument.moduleSets[0]->lastFrequency[0], -1.0f);
  for (const Voice* voice : instrument.voices) {
    EXPECT_EQ(voice->active, 0);
    EXPECT_EQ(voice->frequency, 440.0f);
    EXPECT_EQ(voice->moduleSet, nullptr);
  }
  Request out;
  for (int i = 0; i < 10; ++i) instrument.render(out.buffer());
  EXPECT_EQ(instrument.channels[0].lastModuleSet, nullptr);
}

TEST(Instrument, RequestsOf100FramesAreServedFrom256FrameBlocks) {
  Instrument served;
  Instrument reference;
  for (Instrument* instrument : {&served, &reference}) {
    setRichSound(instrument->parameters());
    instrument->noteOn(57, 100);
    instrument->noteOn(64, 90);
  }
  // The reference's blocks, back to back.
  std::vector<float> left, right;
  for (int block = 0; block < 12; ++block) {
    reference.renderBlock();
    const ChannelState& c = reference.channels[0];
    left.insert(left.end(), c.mix.left, c.mix.left + 256);
    right.insert(right.end(), c.mix.right, c.mix.right + 256);
  }

  float loudest = 0.0f;
  for (float v : left) loudest = std::max(loudest, std::fabs(v));
  ASSERT_GT(loudest, 0.01f);

  const int positions[] = {100, 200, 44, 144, 244, 88, 188, 32};
  for (int request = 0; request < 30; ++request) {
    Request out(0.25f);  // render adds to what the device buffer holds
    served.render(out.buffer());
    if (request < 8) {
      EXPECT_EQ(served.channels[0].blockPosition, positions[request]);
    }
    for (int i = 0; i < kFrames; ++i) {
      ASSERT_EQ(out.left[i], 0.25f + left[request * kFrames + i]) << request << ":" << i;
      ASSERT_EQ(out.right[i], 0.25f + right[request * kFrames + i]) << request << ":" << i;
    }
  }
  EXPECT_EQ(served.channels[0].lastModuleSet, served.moduleSets[0]);
}

TEST(Instrument, SilenceCountingPerChunk) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    int32_t counter;
    float left, right;
    int32_t expected;
  };
  const Case cases[] = {
      {0, 0.0f, 0.0f, 3},        // first silent chunk after a note-off
      {3, 0.0f, 0.0f, 4},        // counting
      {999, 0.0f, 0.0f, 1000},   // dormant from the next request
      {5, 0.01f, 0.01f, 6},      // +0.01 itself is silence
      {5, -0.5f, -0.9f, 6},      // negative samples never count as sound
      {5, nan, nan, 6},          //
      {500, 0.0f, 0.02f, 3},     // sound in one channel restarts the count
      {0, 0.5f, 0.5f, 0},        // sound right after a note-off leaves 0
  };
  for (const Case& c : cases) {
    float left[40] = {}, right[40] = {};
    left[17] = c.left;
    right[39] = c.right;
    int32_t counter = c.counter;
    countSilence(counter, left, right, 40);
    EXPECT_EQ(counter, c.expected) << "from " << c.counter << " with " << c.left << ", " << c.right;
  }
}

// Chunks in one request starting at a block position: two when it crosses a block end.
int chunksOf(int position) { return position != 0 && 256 - position < kFrames ? 2 : 1; }

TEST(Instrument, SilentInstrumentGoesDormantAfter997ChunksAndWakesOnNoteOff) {
  Instrument instrument;
  ChannelState& c = instrument.channels[0];
  int chunks = 0;
  int requests = 0;
  while (c.silenceCounter < Instrument::kDormant) {
    chunks += chunksOf(c.blockPosition);
    Request out;
    instrument.render(out.buffer());
    ++requests;
    ASSERT_EQ(c.silenceCounter, 3 + chunks);
  }
  EXPECT_EQ(chunks, 997);

  // Dormant: the request leaves the device's buffer and the block position alone.
  const int32_t position = c.blockPosition;
  Request out(0.5f);
  instrument.render(out.buffer());
  EXPECT_EQ(c.blockPosition, position);
  for (int i = 0; i < kFrames; ++i) ASSERT_EQ(out.left[i], 0.5f);

  // A note-off for a note nobody plays wakes it; it carries on where it stopped.
  instrument.noteOff(60);
  EXPECT_EQ(c.silenceCounter, 0);
  instrument.render(out.buffer());
  EXPECT_EQ(c.blockPosition, (position + kFrames) % 256);
  EXPECT_GE(c.silenceCounter, 3);
}

TEST(Instrument, HeldNoteOnSuspendsSilenceCounting) {
  Instrument instrument;  // every source off: the note renders silence
  instrument.noteOn(60, 100);
  for (int i = 0; i < 2000; ++i) {
    Request out;
    instrument.render(out.buffer());
  }
  EXPECT_EQ(instrument.channels[0].silenceCounter, 1);
  EXPECT_EQ(instrument.voices[0]->active, 0);  // it reported silence on its first block
}

TEST(Instrument, RenderingAllocatesNothingAfterWarmUp) {
  Instrument instrument;
  setRichSound(instrument.parameters());
  const uint8_t chord[] = {45, 52, 57, 61, 64, 69};
  auto cycle = [&] {
    for (uint8_t note : chord) instrument.noteOn(note, 100);
    for (int i = 0; i < 60; ++i) {
      Request out;
      instrument.render(out.buffer());
    }
    for (uint8_t note : chord) instrument.noteOff(note);
    for (int i = 0; i < 60; ++i) {
      Request out;
      instrument.render(out.buffer());
    }
  };
  cycle();  // first blocks of the voices and of the effect chain allocate their scratch
  const std::size_t heapBlocks = allocationCount();
  const std::size_t objects = newCalls.load();
  for (int i = 0; i < 3; ++i) cycle();
  EXPECT_EQ(allocationCount(), heapBlocks);
  EXPECT_EQ(newCalls.load(), objects);
}

}  // namespace

namespace {

// Blocks visit voice slots only up to the last one that may sound: a held voice in a
// high slot keeps playing while the slots below it free up and fill again.
TEST(Instrument, VoicesAboveFreedSlotsKeepPlaying) {
  Instrument instrument;
  ParameterBlock& p = instrument.parameters();
  p.setValue(2, 16.0f);
  setPlainOscillator(p, 0, 2.0f, 0.5f, 0.5f);  // a rising saw, ended by the gate
  for (uint8_t note : {60, 62, 64}) instrument.noteOn(note, 100);
  for (int block = 0; block < 2; ++block) instrument.renderBlock();
  instrument.noteOff(60);
  instrument.noteOff(62);
  for (int block = 0; block < 3; ++block) instrument.renderBlock();
  ASSERT_EQ(instrument.voices[0]->active, 0);
  ASSERT_EQ(instrument.voices[1]->active, 0);
  ASSERT_EQ(instrument.voices[2]->active, 1);

  instrument.noteOn(65, 100);
  ASSERT_EQ(instrument.voices[0]->note, 65);
  for (int block = 0; block < 2; ++block) {
    const float ages[2] = {instrument.voices[0]->state.age, instrument.voices[2]->state.age};
    instrument.renderBlock();
    EXPECT_GT(instrument.voices[0]->state.age, ages[0]);
    EXPECT_GT(instrument.voices[2]->state.age, ages[1]);
  }
  instrument.noteOff(64);
  for (int block = 0; block < 2; ++block) instrument.renderBlock();
  EXPECT_EQ(instrument.voices[2]->active, 0);
  EXPECT_EQ(instrument.voices[0]->active, 1);
}

}  // namespace

#include "base/lanes.h"

namespace {

// The voices' filters side by side in lanes give the mix of one voice at a time, bit for
// bit: serial and parallel routing, one to four sections, the low-pass following each
// voice's own envelope (coefficients differ per voice), voices starting, ending and
// falling silent at different blocks so that the groups change from block to block.
TEST(Instrument, VoicesFilteredSideBySideMixAsOneAtATime) {
  struct Schedule {
    int block;
    uint8_t note;
    bool on;
  };
  const Schedule schedule[] = {{0, 48, true},  {0, 55, true},  {1, 60, true},  {2, 64, true},  {2, 67, true},
                               {4, 55, false}, {5, 71, true},  {6, 48, false}, {6, 60, false}, {8, 52, true},
                               {9, 64, false}, {9, 67, false}, {10, 71, false}, {12, 52, false}};
  auto render = [&](int width, bool parallel, int sections, std::vector<float>& mixes) {
    const lanes::WidthLimit limit(width);
    Instrument instrument;
    ParameterBlock& p = instrument.parameters();
    p.setValue(0, 10.0f);
    p.setValue(2, 16.0f);
    setPlainOscillator(p, 0, 2.0f, 0.5f, 0.3f);  // rising saw
    setPlainOscillator(p, 1, 1.0f, 0.4f, 0.7f);  // sine
    for (int offset : {0, 1, 2, 3, 5}) p.setValue(152 + offset, std::array<float, 6>{0.2f, 0.4f, 0.6f, 0.3f, 0, 1}[offset]);
    p.setValue(1, parallel ? 1.0f : 0.0f);
    const int switches[4] = {176, 183, 190, 196};
    const float frequencies[4] = {60.0f, 12.0f, 35.0f, 50.0f};
    for (int slot = 0; slot < sections; ++slot) {
      p.setValue(switches[slot], 1.0f);
      p.setValue(switches[slot] + 1, frequencies[slot]);
      p.setValue(switches[slot] + 2, 0.6f);
    }
    p.setValue(180, 1.0f);  // the low-pass frequency follows envelope 1
    for (int block = 0; block < 40; ++block) {
      for (const Schedule& s : schedule) {
        if (s.block != block) continue;
        if (s.on)
          instrument.noteOn(s.note, 100);
        else
          instrument.noteOff(s.note);
      }
      instrument.renderBlock();
      const StereoBuffer mix = instrument.channels[0].mix;
      mixes.insert(mixes.end(), mix.left, mix.left + Instrument::kBlockFrames);
      mixes.insert(mixes.end(), mix.right, mix.right + Instrument::kBlockFrames);
    }
  };
  for (bool parallel : {false, true}) {
    for (int sections = 1; sections <= 4; ++sections) {
      std::vector<float> reference;
      render(lanes::kPlain, parallel, sections, reference);
      for (int width : {lanes::kWide, lanes::kWidest}) {
        if (lanes::processorWidth() < width) continue;
        SCOPED_TRACE(testing::Message() << (parallel ? "parallel " : "serial ") << sections << " width " << width);
        std::vector<float> mixes;
        render(width, parallel, sections, mixes);
        ASSERT_EQ(mixes.size(), reference.size());
        EXPECT_EQ(std::memcmp(mixes.data(), reference.data(), mixes.size() * sizeof(float)), 0);
      }
    }
  }
}

}  // namespace
