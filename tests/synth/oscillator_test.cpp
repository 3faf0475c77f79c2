#include "synth/oscillator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <utility>
#include <vector>

#include "base/lanes.h"
#include "base/maths.h"
#include "synth/envelope.h"
#include "synth/module_set.h"
#include "synth/shared_tables.h"
#include "synth/voice.h"

namespace {

constexpr float kTwoPi = maths::kTwoPi;

// Oscillator 0 of a fresh module set, a sine at level 1 in the middle of every range
// that has one, on a held 440 Hz voice.
class OscillatorTest : public testing::Test {
 protected:
  void SetUp() override {
    buildSharedTables();
    set(18, 1.0f);  // sine
    set(26, 1.0f);  // level
    set(32, 0.0f);  // octave
    set(33, 0.0f);  // semitone
    set(34, 0.0f);  // fine tunes
    set(35, 0.0f);
    voice.gate = 1;
    voice.level = 1.0f;
    voice.frequency = 440.0f;
  }

  void set(int offset, float value) { moduleSet.parameters.setValue(offset, value); }

  // One pass of oscillator 0 on state into out.
  bool pass(Channel channel, float* out, float panOffset = 0.0f, float detuneOffset = 0.0f) {
    osc.preparePass(state, voice, channel, panOffset, detuneOffset);
    const bool sounded = osc.renderPass(state, out, 44100);
    Oscillator::finishPass(state, channel);
    return sounded;
  }

  ModuleSet moduleSet;
  Voice voice;
  Oscillator& osc = moduleSet.oscillators[0];
  OscillatorState state{};
};

// The semitone term is added to the power of two; fine tune spans f * (1 +- 1/12).
TEST_F(OscillatorTest, FrequencyArithmetic) {
  struct Case {
    float octave, semitone, leftFine, rightFine;
    double leftRatio, rightRatio;
  };
  const Case cases[] = {
      {1, 12, 0, 0, 3.0, 3.0},  {1, -12, 0, 0, 1.0, 1.0},           {0, 12, 0, 0, 2.0, 2.0},
      {0, -12, 0, 0, 0.0, 0.0}, {0, 0, 1, -1, 13.0 / 12, 11.0 / 12}, {-1, 6, 0, 0, 1.0, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "octave " << c.octave << " semitone " << c.semitone);
    set(32, c.octave), set(33, c.semitone), set(34, c.leftFine), set(35, c.rightFine);
    osc.preparePass(state, voice, Channel::left, 0.0f, 0.0f);
    EXPECT_FLOAT_EQ(state.frequency, static_cast<float>(440.0 * c.leftRatio));
    osc.preparePass(state, voice, Channel::right, 0.0f, 0.0f);
    EXPECT_FLOAT_EQ(state.frequency, static_cast<float>(440.0 * c.rightRatio));
  }
}

// Unison detune: 16 x offset in 1/768 steps, clamped with the fine tune at +-64.
TEST_F(OscillatorTest, DetuneOffsetAddsToFineTune) {
  osc.preparePass(state, voice, Channel::left, 0.0f, 0.75f);  // x = 12: f * 1.015625
  EXPECT_FLOAT_EQ(state.frequency, 440.0f * (1.0f + 12.0f / 768.0f));
  set(34, 1.0f);
  osc.preparePass(state, voice, Channel::left, 0.0f, 1.0f);  // 64 + 16 clamps to 64
  EXPECT_FLOAT_EQ(state.frequency, 440.0f * 13.0f / 12.0f);
}

// Below 1 Hz nothing is rendered and the phase stands still, yet the pass sounds.
TEST_F(OscillatorTest, BelowOneHertzRendersNothingButSounds) {
  struct Case {
    const char* name;
    float semitone, fixedValue;
  };
  const Case cases[] = {{"semitone -12 at octave 0", -12.0f, 0.0f}, {"fixed 0.9 Hz", 0.0f, 0.9486833f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set(33, c.semitone), set(29, c.fixedValue);
    state = {};
    state.leftPhase = 1.25f;
    std::vector<float> out(256, 0.0f);
    EXPECT_FALSE(osc.isSilent(state, voice));
    EXPECT_TRUE(pass(Channel::left, out.data()));
    EXPECT_LT(state.frequency, 1.0f);
    EXPECT_EQ(state.leftPhase, 1.25f);
    for (float v : out) ASSERT_EQ(v, 0.0f);
  }
}

TEST_F(OscillatorTest, WaveformZeroIsSilentAndRendersNothing) {
  set(18, 0.0f);
  std::vector<float> out(256, 0.0f);
  EXPECT_TRUE(osc.isSilent(state, voice));
  osc.preparePass(state, voice, Channel::left, 0.0f, 0.0f);
  EXPECT_FALSE(osc.renderPass(state, out.data(), 44100));
}

// Channel levels by pan law; 0.5 x 65535 rounds to the even index 32768.
TEST_F(OscillatorTest, PanLaws) {
  struct Case {
    float pan, law;
    float left, right;
  };
  const Case cases[] = {
      {0.5f, 1.0f, sqrtTable[32768], sqrtTable[32768]},
      {0.0f, 1.0f, 1.0f, 0.0f},
      {1.0f, 1.0f, 0.0f, 1.0f},
      {0.5f, 0.0f, 0.5f, 0.5f},
      {0.25f, 0.0f, 0.75f, 0.25f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pan " << c.pan << " law " << c.law);
    set(36, c.pan), set(37, c.law);
    osc.preparePass(state, voice, Channel::left, 0.0f, 0.0f);
    EXPECT_EQ(state.level, c.left);
    osc.preparePass(state, voice, Channel::right, 0.0f, 0.0f);
    EXPECT_EQ(state.level, c.right);
  }
  EXPECT_NEAR(sqrtTable[32768], std::sqrt(0.5), 1e-4);
}

// The square-root law gives the table's entry at the rounded index for every position.
TEST_F(OscillatorTest, SquareRootLawIsTheTable) {
  for (int i = 0; i <= 65536; ++i) {
    const float g = static_cast<float>(i) / 65536.0f;
    const float expected = g >= 1.0f ? 1.0f : sqrtTable[maths::roundEven(g * 65535.0f)];
    ASSERT_EQ(channelGain(1, g), expected) << g;
  }
}

// A unison copy's pan offset moves each pass by a quarter of it, clamped to [0, 1].
TEST_F(OscillatorTest, PanOffsetShiftsPosition) {
  set(36, 0.5f);
  osc.preparePass(state, voice, Channel::left, 0.4f, 0.0f);  // p = 0.6
  EXPECT_FLOAT_EQ(state.level, 0.4f);
  osc.preparePass(state, voice, Channel::right, 4.0f, 0.0f);  // p = 1.5 -> 1
  EXPECT_EQ(state.level, 1.0f);
}

// Level envelope 1: the first block fades in from 0; after the envelope finishes one
// block fades out to 0 and the copy is silent from then on.
TEST_F(OscillatorTest, FadeInOnFirstBlockAndOneBlockFadeOut) {
  set(18, 4.0f);        // pulse: +1 over the first half cycle
  set(20, 0.5f);        // width 0.5
  set(29, 1.0f);        // fixed 1 Hz: the first 256 samples are all +1
  set(28, 1.0f);        // level envelope 1
  set(36, 0.5f);        // pan 0.5, linear: level 0.5
  voice.state.envelopeStates[0] = {1.0f, EnvelopeState::kSustain};
  voice.state.envelopeOutput[0] = 1.0f;
  osc.resetPhases(state);

  std::vector<float> out(256, 0.0f);
  ASSERT_FALSE(osc.isSilent(state, voice));
  ASSERT_TRUE(pass(Channel::left, out.data()));
  for (int i = 0; i < 256; ++i) ASSERT_EQ(out[i], static_cast<float>(i) * (0.5f / 256.0f)) << i;
  EXPECT_EQ(state.leftLevel, 0.5f);

  Envelope::reset(voice.state.envelopeStates[0]);  // finished
  voice.state.envelopeOutput[0] = 0.0f;
  ASSERT_FALSE(osc.isSilent(state, voice));
  std::fill(out.begin(), out.end(), 0.0f);
  ASSERT_TRUE(pass(Channel::left, out.data()));
  ASSERT_TRUE(pass(Channel::right, std::vector<float>(256, 0.0f).data()));
  for (int i = 0; i < 256; ++i) ASSERT_EQ(out[i], 0.5f - static_cast<float>(i) * (0.5f / 256.0f)) << i;
  EXPECT_TRUE(osc.isSilent(state, voice));
}

// Without a level envelope the gate decides: released, the copy ramps out once.
TEST_F(OscillatorTest, GateReleaseWithoutEnvelope) {
  std::vector<float> out(256, 0.0f);
  pass(Channel::left, out.data());
  pass(Channel::right, out.data());
  voice.gate = 0;
  EXPECT_FALSE(osc.isSilent(state, voice));
  pass(Channel::left, out.data());
  pass(Channel::right, out.data());
  EXPECT_TRUE(osc.isSilent(state, voice));
}

// Mode 1 multiplies whatever the channel holds: nothing there, nothing out.
TEST_F(OscillatorTest, MultiplyModeOnEmptyChannelIsSilent) {
  set(17, 1.0f);
  std::vector<float> out(256, 0.0f);
  state.leftLevel = 1.0f;
  EXPECT_TRUE(pass(Channel::left, out.data()));
  for (float v : out) ASSERT_EQ(v, 0.0f);

  // At drive 1 multiplying a channel of ones gives what adding gives on zeros.
  std::vector<float> ones(256, 1.0f), added(256, 0.0f);
  state = {};
  state.leftLevel = 0.5f;
  pass(Channel::left, ones.data());
  set(17, 0.0f);
  state = {};
  state.leftLevel = 0.5f;
  pass(Channel::left, added.data());
  EXPECT_EQ(ones, added);
}

// Mode 1: each segment (cycle) of a pass squares the drive: 2, 4, 16, 256. A rising
// saw clipped at drive d keeps about 1/d of its cycle off the rails.
TEST_F(OscillatorTest, MultiplyModeSquaresDriveEverySegment) {
  set(17, 1.0f);
  set(18, 2.0f);  // rising saw
  set(19, 2.0f);  // drive
  voice.frequency = 1378.125f;  // a cycle of 64 samples
  state.leftLevel = 1.0f;       // no ramp
  state.leftPhase = 0.05f;      // half a step in: every cycle end falls clearly between samples
  std::vector<float> out(256, 1.0f);
  pass(Channel::left, out.data());

  std::vector<int> unclipped(1, 0);
  for (int i = 0; i < 256; ++i) {
    if (i > 0 && out[i] < out[i - 1] - 0.5f) unclipped.push_back(0);  // the saw restarts
    if (std::fabs(out[i]) < 1.0f) ++unclipped.back();
  }
  ASSERT_EQ(unclipped.size(), 4u);
  const double drives[] = {2, 4, 16, 256};
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(unclipped[k], 64.0 / drives[k], 1.0) << "segment " << k;

  // Every pass starts again from the parameter's drive.
  std::vector<float> again(256, 1.0f);
  state.leftPhase = 0.05f;
  pass(Channel::left, again.data());
  EXPECT_EQ(again, out);
}

// The stored phase advances by 256 w per block without reduction; waveform 6 steps
// 256 times slower and reads the oscillator's spectral table (all zeros until built).
TEST_F(OscillatorTest, PhaseBookkeeping) {
  // The spectral table lives as long as its module set, which in the player is the
  // whole process: this one is never destroyed either.
  static ModuleSet& spectralSet = *new ModuleSet;
  for (float waveform : {1.0f, 6.0f}) {
    SCOPED_TRACE(waveform);
    Oscillator& o = waveform == 6.0f ? spectralSet.oscillators[0] : osc;
    for (const auto& [index, value] : {std::pair{18, waveform}, {26, 1.0f}, {32, 0.0f}, {33, 0.0f}, {34, 0.0f}})
      o.owner.parameters.setValue(index, value);
    state = {};
    state.leftPhase = 100.0f;
    state.leftLevel = 1.0f;
    std::vector<float> out(256, 0.0f);
    o.preparePass(state, voice, Channel::left, 0.0f, 0.0f);
    float w = ((kTwoPi / 44100.0f) * 0.5f) * state.frequency;
    if (waveform == 6.0f) w = w * 0.00390625f;
    o.renderPass(state, out.data(), 44100);
    EXPECT_EQ(state.phase, 100.0f + 256.0f * w);
    float loudest = 0.0f;
    for (float v : out) loudest = std::max(loudest, std::fabs(v));
    EXPECT_EQ(loudest > 0.5f, waveform == 1.0f);
  }
  EXPECT_NE(spectralSet.oscillators[0].spectral.table(), nullptr);
}

// Waveform 6 in mode 2: the modulated loop on the spectral table, with the step
// divided by 256 and the settings recorded as in the other modes.
TEST_F(OscillatorTest, SpectralWaveformInModulatedMode) {
  static ModuleSet& spectralSet = *new ModuleSet;  // lives for the process, like its table
  Oscillator& o = spectralSet.oscillators[0];
  for (const auto& [index, value] :
       {std::pair{17, 2.0f}, {18, 6.0f}, {20, 0.3f}, {21, 0.5f}, {24, 1.0f}, {26, 1.0f}, {32, 0.0f}, {33, 0.0f},
        {34, 0.0f}, {249, 3.0f}, {252, 0.25f}})
    o.owner.parameters.setValue(index, value);
  state.leftPhase = 1.0f;
  state.leftLevel = 1.0f;
  std::vector<float> out(256, 1.0f);
  o.preparePass(state, voice, Channel::left, 0.0f, 0.0f);
  const float w = (((kTwoPi / 44100.0f) * 0.5f) * state.frequency) * 0.00390625f;
  EXPECT_TRUE(o.renderPass(state, out.data(), 44100));

  float p = 1.0f;  // depth 0: 256 plain steps of w, far from the cycle end
  for (int i = 0; i < 256; ++i) p = p + w;
  EXPECT_EQ(state.phase, p);
  const SpectralSettings& settings = o.spectral.settings();
  EXPECT_EQ(settings.bandwidth, o.owner.parameters.getValue(20));
  EXPECT_EQ(settings.slope, 0.5f);
  EXPECT_EQ(settings.harmonic, 1.0f);
  EXPECT_EQ(settings.bandwidthScale, 0.25f);
  EXPECT_EQ(settings.profileType, 3);
  EXPECT_EQ(settings.sampleRate, 44100);
  for (float v : out) ASSERT_EQ(v, 0.0f);  // the table is not built: zeros multiply the channel
}

// A sine on note n has a period of 2 x 44100 / f samples: it sounds an octave below
// the table frequency.
TEST_F(OscillatorTest, SineSoundsAtHalfTheNoteFrequency) {
  for (int note : {33, 57, 81}) {
    SCOPED_TRACE(note);
    voice.frequency = noteFrequencyTable[note];
    state = {};
    state.leftLevel = 1.0f;
    constexpr int kBlocks = 200;
    std::vector<float> signal(256 * kBlocks, 0.0f);
    for (int b = 0; b < kBlocks; ++b) pass(Channel::left, signal.data() + 256 * b);

    // Rising zero crossings, interpolated between samples.
    double first = -1.0, last = -1.0;
    int crossings = 0;
    for (size_t i = 1; i < signal.size(); ++i) {
      if (signal[i - 1] < 0.0f && signal[i] >= 0.0f) {
        const double t = (i - 1) + signal[i - 1] / (signal[i - 1] - signal[i]);
        if (first < 0) first = t;
        last = t;
        ++crossings;
      }
    }
    ASSERT_GT(crossings, 10);
    const double measured = 44100.0 * (crossings - 1) / (last - first);
    EXPECT_NEAR(measured / (noteFrequencyTable[note] * 0.5), 1.0, 1e-3);
  }
}

// Sweep: left follows runTime, right follows age; without a sweep the angle is 2 pi width.
TEST_F(OscillatorTest, ShapeAngle) {
  set(20, 0.25f);
  osc.preparePass(state, voice, Channel::left, 0.0f, 0.0f);
  EXPECT_EQ(state.shapeAngle, kTwoPi * 0.25f);

  set(21, 1.0f);  // 1 Hz
  voice.state.runTime = 0.25f;  // a quarter turn: 1.95 pi
  voice.state.age = 0.75f;      // three quarters: 0.05 pi
  osc.preparePass(state, voice, Channel::left, 0.0f, 0.0f);
  EXPECT_NEAR(state.shapeAngle, 1.95 * 3.141592653589793, 1e-5);
  osc.preparePass(state, voice, Channel::right, 0.0f, 0.0f);
  EXPECT_NEAR(state.shapeAngle, 0.05 * 3.141592653589793, 1e-5);
}

TEST_F(OscillatorTest, ResetPhasesSetsStartPhasesAndClearsLevels) {
  set(22, 0.25f), set(23, 1.0f);
  state = {3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f, 9.0f, 10.0f, 11.0f};
  osc.resetPhases(state);
  EXPECT_EQ(state.leftPhase, kTwoPi * 0.25f);
  EXPECT_EQ(state.rightPhase, kTwoPi);
  EXPECT_EQ(state.startLevel, 0.0f);
  EXPECT_EQ(state.leftLevel, 0.0f);
  EXPECT_EQ(state.rightLevel, 0.0f);
  EXPECT_EQ(state.phase, 6.0f);
}

// Mode 2 keeps its phase within one cycle and multiplies the channel.
TEST_F(OscillatorTest, PhaseModulatedModeMultiplies) {
  set(17, 2.0f);
  set(25, 1.0f);
  std::vector<float> empty(256, 0.0f);
  state.leftLevel = 1.0f;
  EXPECT_TRUE(pass(Channel::left, empty.data()));
  for (float v : empty) ASSERT_EQ(v, 0.0f);

  std::vector<float> ones(256, 1.0f);
  for (int b = 0; b < 50; ++b) pass(Channel::left, ones.data());
  EXPECT_LT(std::fabs(state.leftPhase), kTwoPi);
  float peak = 0.0f;
  for (float v : ones) peak = std::max(peak, std::fabs(v));
  EXPECT_GT(peak, 0.0f);
}

// Waveform 6 reads the table as a 65536-entry loop, 128 x frequency / 44100 entries
// per sample, so a table whose fundamental lies at bin 255.3 sounds at
// 128 x 255.3 / 65536 of the oscillator frequency. Rendered here with a wide flat
// band around each harmonic (bins 207..304 for the fundamental) at a frequency that
// steps one entry per sample; the power-weighted mean frequency of the fundamental's
// band is measured from the rendered signal.
TEST(Oscillator, WaveformSixSoundsAtTheTablesFundamental) {
  buildSharedTables();
  ModuleSet moduleSet;
  ParameterBlock& parameters = moduleSet.parameters;
  parameters.setValue(18, 6.0f);  // spectral waveform
  parameters.setValue(26, 1.0f);  // level
  parameters.setValue(32, 0.0f);  // octave
  parameters.setValue(33, 0.0f);  // semitone
  parameters.setValue(34, 0.0f);  // fine tunes
  parameters.setValue(35, 0.0f);
  parameters.setValue(20, 0.5f);   // bandwidth
  parameters.setValue(21, 0.0f);   // slope
  parameters.setValue(24, 0.0f);   // 16 harmonics
  parameters.setValue(249, 2.0f);  // wide flat profile
  parameters.setValue(252, 0.0f);  // bandwidth scale
  Oscillator& osc = moduleSet.oscillators[0];
  osc.spectral.updateSettings(parameters.getValue(20), parameters.getValue(252), parameters.getValue(21),
                              parameters.getValue(24), parameters.getInt(249), 44100);
  osc.spectral.build();

  Voice voice;
  voice.gate = 1;
  voice.level = 1.0f;
  voice.frequency = 44100.0f / 128.0f;  // one table entry per sample
  OscillatorState state{};
  state.leftLevel = 1.0f;
  constexpr int kLength = 65536;  // one loop of the table
  std::vector<float> signal(kLength, 0.0f);
  for (int block = 0; block < kLength / 256; ++block) {
    osc.preparePass(state, voice, Channel::left, 0.0f, 0.0f);
    ASSERT_TRUE(osc.renderPass(state, signal.data() + 256 * block, 44100));
    Oscillator::finishPass(state, Channel::left);
  }
  ASSERT_FALSE(osc.spectral.stale());  // the render read the built table

  // Power at every whole number of cycles per loop from 150 to 360, which holds the
  // fundamental's band and nothing of the second harmonic's (412..609).
  double weighted = 0.0, total = 0.0;
  for (int k = 150; k <= 360; ++k) {
    std::complex<double> sum = 0.0;
    for (int n = 0; n < kLength; ++n) {
      const double angle = 2.0 * std::numbers::pi * ((static_cast<int64_t>(k) * n) % kLength) / kLength;
      sum += static_cast<double>(signal[n]) * std::complex<double>(std::cos(angle), -std::sin(angle));
    }
    weighted += k * std::norm(sum);
    total += std::norm(sum);
  }
  ASSERT_GT(total, 0.0);
  const double cyclesPerLoop = weighted / total;
  const double measuredHz = cyclesPerLoop * 44100.0 / kLength;
  const double expectedHz = 128.0 * 255.3 / 65536.0 * voice.frequency;
  EXPECT_NEAR(measuredHz / expectedHz, 1.0, 0.004);  // within one bin of 255.3
}

// Both channels of a pass rendered together give the bits of the left pass followed by
// the right one, and leave the state as the two passes do, at every lane width, over
// passes whose level ramps differ by channel. The pairs cover those that share their
// phase, step, wave argument and drive (add and multiply modes) and those that must not
// be taken as shared: a swept pulse width (the left channel sweeps by run time, the
// right by age), a -0 against a +0 phase, NaN phases of other bits, other fine tunes
// (those that start apart share from the pass where they come together), other start
// phases, and one channel below 1 Hz; and mode 2 with phases, steps and levels of each
// channel's own, phases above 2 pi or NaN, and one channel below 1 Hz.
TEST_F(OscillatorTest, ChannelsTogetherMatchTwoPasses) {
  struct Case {
    const char* name;
    float waveform, mode, sweep;
    float leftPhase, rightPhase;
    float rightFine = 0.0f;
    float frequency = 440.0f;
  };
  const float minusNan = std::copysign(NAN, -1.0f);
  const Case cases[] = {
      {"sine, add", 1, 0, 0, 0.5f, 0.5f},
      {"rising saw, multiply", 2, 1, 0, 1.0f, 1.0f},
      {"pulse, add", 4, 0, 0, 0.0f, 0.0f},
      {"triangle, multiply", 5, 1, 0, 6.0f, 6.0f},
      {"spectral, add", 6, 0, 0, 2.0f, 2.0f},
      {"wavetable slot, multiply", 9, 1, 0, 3.0f, 3.0f},
      {"phase past 2^16, add", 3, 0, 0, 70000.0f, 70000.0f},
      {"the same NaN, add", 2, 0, 0, NAN, NAN},
      {"swept pulse width", 4, 0, 0.7f, 0.5f, 0.5f},
      {"swept member, one table", 8, 1, 0.7f, 0.5f, 0.5f},  // every slot here reads the same zero table
      {"-0 against +0", 1, 0, 0, -0.0f, 0.0f},
      {"NaN against -NaN", 2, 1, 0, NAN, minusNan},
      {"other fine tune", 1, 0, 0, 0.5f, 0.5f, 0.05f},
      {"modulated mode", 1, 2, 0, 0.5f, 0.5f},
      {"modulated, other phases and fine tune, triangle", 5, 2, 0, 0.5f, 4.0f, 0.05f},
      {"modulated, phases above 2 pi, sine", 1, 2, 0, -9.0f, 1e15f, -0.05f},
      {"modulated, NaN against a phase, wavetable slot", 9, 2, 0, NAN, 1.0f},
      {"modulated, the right channel below 1 Hz", 2, 2, 0, 0.5f, 1.0f, -1.0f, 1.02f},
      {"other phases, pulse, multiply", 4, 1, 0, 0.5f, 4.0f},
      {"other fine tune, spectral", 6, 0, 0, 2.0f, 2.0f, 0.05f},
      {"other fine tune and phases, wavetable slot, multiply", 9, 1, 0, 3.0f, 1.0f, -0.05f, 3000.0f},
      {"the right channel below 1 Hz", 2, 0, 0, 0.5f, 1.0f, -1.0f, 1.02f},
  };
  std::vector<int> widths;
  for (int width : {lanes::kPlain, lanes::kWide, lanes::kWidest}) {
    if (width <= lanes::processorWidth()) widths.push_back(width);
  }
  set(36, 0.3f);  // panned: the channels' levels differ
  set(19, 1.3f);  // drive
  set(20, 0.4f);  // width
  set(25, 0.9f);  // depth (mode 2)
  voice.state.runTime = 1.25f;
  voice.state.age = 0.5f;
  const auto bitsOf = [](const OscillatorState& s) {
    std::vector<uint32_t> bits(sizeof s / sizeof(float));
    std::memcpy(bits.data(), &s, sizeof s);
    return bits;
  };
  for (const Case& c : cases) {
    set(18, c.waveform), set(17, c.mode), set(21, c.sweep), set(35, c.rightFine);
    voice.frequency = c.frequency;
    for (int width : widths) {
      SCOPED_TRACE(testing::Message() << c.name << ", width " << width);
      const lanes::WidthLimit limit(width);
      OscillatorState together{}, apart{};
      together.leftPhase = apart.leftPhase = c.leftPhase;
      together.rightPhase = apart.rightPhase = c.rightPhase;
      for (int block = 0; block < 4; ++block) {
        voice.level = 0.4f + 0.25f * static_cast<float>(block % 3);  // a new ramp each pass
        std::vector<float> left(256), right(256);
        for (int i = 0; i < 256; ++i) {
          left[i] = 0.5f - 0.002f * static_cast<float>(i);
          right[i] = -0.25f + 0.003f * static_cast<float>(i);
        }
        std::vector<float> apartLeft = left, apartRight = right;
        const int sounded = osc.renderChannels(together, voice, 0.2f, 0.0f, left.data(), right.data(), 44100);
        int apartSounded = 0;
        for (Channel channel : {Channel::left, Channel::right}) {
          const bool isLeft = channel == Channel::left;
          osc.preparePass(apart, voice, channel, isLeft ? 0.2f : -0.2f, 0.0f);
          apartSounded += osc.renderPass(apart, (isLeft ? apartLeft : apartRight).data(), 44100);
          Oscillator::finishPass(apart, channel);
        }
        EXPECT_EQ(sounded, apartSounded);
        ASSERT_EQ(std::memcmp(left.data(), apartLeft.data(), 256 * sizeof(float)), 0) << "block " << block;
        ASSERT_EQ(std::memcmp(right.data(), apartRight.data(), 256 * sizeof(float)), 0) << "block " << block;
        ASSERT_EQ(bitsOf(together), bitsOf(apart)) << "block " << block;
      }
    }
  }
}

}  // namespace
