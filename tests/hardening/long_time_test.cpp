// Times and phases after hours of play. A voice that has rendered for 11 hours
// (40000 s) must keep its LFOs and its width sweep at their pace: float seconds of
// that size would otherwise take the 5.8 ms block step as one 3.9 ms step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "dsp/flanger.h"
#include "synth/instrument.h"
#include "synth/module_set.h"
#include "synth/test_sounds.h"
#include "synth/voice.h"

namespace {

constexpr double kBlockSeconds = 256.0 / 44100.0;
constexpr float kHours = 40000.0f;
constexpr int kBlocks = 100;

// Fractional cycles of t at `hz`, in double.
double cyclesOf(double t, double hz) { return t * hz - std::floor(t * hz); }
double cycleDistance(double a, double b) {
  const double d = std::fabs(a - b);
  return std::min(d, 1.0 - d);
}

struct HeldNote : ::testing::Test {
  void SetUp() override {
    ParameterBlock& p = instrument.parameters();
    setPlainOscillator(p, 0, 1.0f, 1.0f, 0.5f);  // a held sine
    p.setValue(2, 16.0f);
    instrument.noteOn(57, 100);
    instrument.renderBlock();
    voice = instrument.voices[0];
    ASSERT_EQ(voice->active, 1);
  }
  Instrument instrument;
  Voice* voice = nullptr;
};

TEST_F(HeldNote, LfoTimeKeepsItsPaceAfterHours) {
  ParameterBlock& p = instrument.parameters();
  p.setValue(136, 1.0f);  // LFO 1: sine at 1.3^2 Hz, full depth
  p.setValue(138, 1.3f);
  p.setValue(139, 1.0f);
  const double hz = 1.3 * 1.3;
  voice->state.lfoTime[0] = kHours;
  for (int b = 0; b < kBlocks; ++b) instrument.renderBlock();
  const double expected = cyclesOf(double{kHours} + kBlocks * kBlockSeconds, hz);
  // The phase the LFO will read, to within a few milliseconds of its 0.59 s cycle.
  EXPECT_LT(cycleDistance(cyclesOf(voice->state.lfoTime[0], hz), expected), 0.01);
  EXPECT_LT(voice->state.lfoTime[0], 8192.0f);
}

TEST_F(HeldNote, RunTimeKeepsTheWidthSweepAtItsPaceAfterHours) {
  ParameterBlock& p = instrument.parameters();
  p.setValue(18, 4.0f);  // pulse with a width sweep at 0.7 Hz
  p.setValue(21, 0.7f);
  voice->state.runTime = kHours;
  for (int b = 0; b < kBlocks; ++b) instrument.renderBlock();
  const double expected = cyclesOf(double{kHours} + kBlocks * kBlockSeconds, 0.7);
  EXPECT_LT(cycleDistance(cyclesOf(voice->state.runTime, 0.7), expected), 0.01);
}

// Seconds that no single period folds: the run time under two sweep rates, and the age
// of a note held for hours (the right passes' sweep, the stealing order). Each block
// must still add its 5.8 ms, not the 3.9 ms float step.
TEST_F(HeldNote, UnfoldedTimesKeepTheirPaceAfterHours) {
  ParameterBlock& p = instrument.parameters();
  setPlainOscillator(p, 1, 1.0f, 1.0f, 0.5f);
  p.setValue(18, 4.0f);
  p.setValue(41, 4.0f);
  p.setValue(21, 0.7f);
  p.setValue(44, 0.9f);
  voice->state.runTime = kHours;
  voice->state.age = kHours;
  for (int b = 0; b < kBlocks; ++b) instrument.renderBlock();
  const double expected = double{kHours} + kBlocks * kBlockSeconds;
  EXPECT_NEAR(voice->state.runTime, expected, 0.004);
  EXPECT_NEAR(voice->state.age, expected, 0.004);
}

TEST_F(HeldNote, TimesBelowTheLimitAreUntouched) {
  ParameterBlock& p = instrument.parameters();
  p.setValue(136, 1.0f);
  p.setValue(138, 1.3f);
  p.setValue(21, 0.7f);
  voice->state.lfoTime[0] = 8000.0f;
  voice->state.runTime = 8000.0f;
  voice->state.age = 8000.0f;
  float lfoTime = 8000.0f, runTime = 8000.0f, age = 8000.0f;
  for (int b = 0; b < 10; ++b) {
    instrument.renderBlock();
    lfoTime += static_cast<float>(256.0f / 44100.0f);
    runTime += static_cast<float>(256.0f / 44100.0f);
    age += static_cast<float>(256.0f / 44100.0f);
  }
  EXPECT_EQ(voice->state.lfoTime[0], lfoTime);
  EXPECT_EQ(voice->state.runTime, runTime);
  EXPECT_EQ(voice->state.age, age);
}

}  // namespace

// A note held for hours (a drone, or a voice taken over by note after note, which
// keeps its phases): the stored phase of modes 0 and 1 grows by 256 w per block and
// is never reduced, so at 2^22 rad its float steps are 0.5 rad and every block
// boundary jumps by up to a quarter radian. The waveform must continue as it would
// from the same phase reduced to one cycle: the oscillator restarts a stored phase
// past 2^16 rad (never reached in a song's first hours) from its local phase.
TEST(HeldNotePhase, WaveformStaysContinuousWhenTheStoredPhaseIsLarge) {
  constexpr float kLargePhase = 4194305.0f;  // 2^22 + 1
  const auto reduced = static_cast<float>(std::fmod(double{kLargePhase}, double{6.2831855f}));
  float peak = 0.0f, worst = 0.0f;
  Instrument large, small;
  for (Instrument* instrument : {&large, &small}) {
    setPlainOscillator(instrument->parameters(), 0, 1.0f, 1.0f, 0.5f);
    instrument->noteOn(57, 100);
    OscillatorState& s = instrument->voices[0]->state.oscillatorStates[0];
    s.leftPhase = s.rightPhase = instrument == &large ? kLargePhase : reduced;
  }
  for (int b = 0; b < 8; ++b) {
    large.renderBlock();
    small.renderBlock();
    for (int i = 0; i < 256; ++i) {
      peak = std::max(peak, std::fabs(small.channels[0].mix.left[i]));
      worst = std::max(worst, std::fabs(large.channels[0].mix.left[i] - small.channels[0].mix.left[i]));
    }
  }
  ASSERT_GT(peak, 0.0f);
  EXPECT_LT(worst, 0.01f * peak);
}

// The flanger's phases are never wrapped and grow by 120 v / (76.39 x 44100) rad per
// frame, at most 3.6e-5: from 512 rad most steps round to nothing or to a whole float
// step, and from 1024 rad every step is lost, so the sweep stands still. The built-in
// song reaches 1024 rad after 47 minutes (pass 14) on its two flanged instruments.
// The flanger takes whole cycles off a phase that has reached 512 rad, at the end of
// the block, so a phase started at 1024 rad keeps the pace of a fresh one.
TEST(FlangerSweep, KeepsItsPaceAtAFrozenPhase) {
  auto advance = [](float start) {
    Flanger flanger;
    FlangerSettings settings;
    settings.sweepSpeed = 0.01f;  // as the built-in presets have it
    settings.sweepUpperLimit = 1.0f;
    settings.depth = 1.0f;
    settings.stereo = true;
    FlangerState state;
    state.leftPhase = start;
    float left[256] = {}, right[256] = {};
    for (int block = 0; block < 172; ++block) flanger.run(StereoBuffer{left, right}, state, settings);
    const double d = std::fmod(double{state.leftPhase} - double{start}, 2.0 * M_PI);
    return d < 0.0 ? d + 2.0 * M_PI : d;
  };
  const double fresh = advance(0.0f);
  ASSERT_GT(fresh, 0.1);
  EXPECT_NEAR(advance(1024.0f), fresh, 0.05 * fresh);
  EXPECT_NEAR(advance(40000.0f), fresh, 0.05 * fresh);
}
