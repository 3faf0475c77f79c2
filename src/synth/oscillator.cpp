#include "synth/oscillator.h"

#include <cmath>
#include <cstring>

#include "base/maths.h"
#include "synth/envelope.h"
#include "synth/module_set.h"
#include "synth/shared_tables.h"
#include "synth/voice.h"

namespace {

constexpr float kTwoPi = maths::kTwoPi;
constexpr int32_t kPassFrames = 256;

// Parameter offsets from the oscillator's base (23 * index).
enum : int32_t {
  kMode = 17,
  kWaveformParameter = 18,
  kDrive = 19,
  kWidth = 20,
  kSweepRate = 21,
  kLeftStartPhase = 22,
  kRightStartPhase = 23,
  kHarmonic = 24,
  kDepth = 25,
  kLevel = 26,
  kLevelLfo = 27,
  kLevelEnvelope = 28,
  kFixedFrequency = 29,
  kPitchLfo = 30,
  kPitchEnvelope = 31,
  kOctave = 32,
  kSemitone = 33,
  kLeftFine = 34,
  kRightFine = 35,
  kPan = 36,
  kPanLaw = 37,
  kPanLfo = 38,
  kPanEnvelope = 39,
};
// Spectral settings outside the block of 23, indexed by oscillator.
constexpr int32_t kProfileType = 249;
constexpr int32_t kBandwidthScale = 252;

float clampUnit(float x) {
  if (x < 0.0f) return 0.0f;
  if (x > 1.0f) return 1.0f;
  return x;
}

// Pulse width angle swept between 0.05 pi and 1.95 pi at `rate` Hz, at time t.
float sweptAngle(float rate, float t) {
  float z = static_cast<float>(static_cast<double>(kTwoPi) * rate * t);
  z = static_cast<float>(maths::remainderOfTurns(static_cast<double>(z), static_cast<double>(kTwoPi)));
  return static_cast<float>(std::sin(static_cast<double>(z))) * 2.984513f + 3.1415927f;
}

// 2^n, as ldexp(1, n) gives it, built from its bits for the normal exponents.
double powerOfTwo(int32_t n) {
  if (n < -1022 || n > 1023) return std::ldexp(1.0, n);
  const uint64_t bits = static_cast<uint64_t>(n + 1023) << 52;
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// An envelope-selected source has ended when its envelope is idle; one without an
// envelope when the gate is released.
bool sourceEnded(int32_t envelopeSelect, const Voice& voice) {
  if (envelopeSelect != 0) return Envelope::isFinished(voice.state.envelopeStates[envelopeSelect - 1]);
  return voice.gate == 0;
}

}  // namespace

// The step of the square-root table: i * kSqrtStep is exact in double.
constexpr double kSqrtStep = static_cast<float>(1.0 / 65535.0);

float channelGain(int32_t panLaw, float g) {
  if (panLaw == 0) return g;
  if (g >= 1.0f) return 1.0f;
  // g lies in [0, 1) here, so the index is 0..65535; the mask only keeps a NaN
  // position (index INT32_MIN) inside the table.
  const uint32_t index = static_cast<uint32_t>(maths::roundEven(g * 65535.0f)) & (kSqrtTableSize - 1);
  // The table's entry computed as the table was built: a square root costs less than
  // fetching one of 65536 entries from memory.
  return static_cast<float>(std::sqrt(static_cast<double>(index) * kSqrtStep));
}

Oscillator::Oscillator(ModuleSet& owner, int32_t index)
    : owner(owner), index(index), parameterBase(23 * index), spectral(randomPhases()) {
  buildSharedTables();
}

bool Oscillator::isSilent(const OscillatorState& state, const Voice& voice) const {
  const ParameterBlock& parameters = owner.parameters;
  if (parameters.getInt(parameterBase + kWaveformParameter) == kWaveOff) return true;
  if (!sourceEnded(parameters.getInt(parameterBase + kLevelEnvelope), voice)) return false;
  // Ended: one more pass ramps each channel down to 0, then the copy falls silent.
  return state.leftLevel == 0.0f && state.rightLevel == 0.0f;
}

void Oscillator::preparePass(OscillatorState& state, const Voice& voice, Channel channel, float panOffset,
                             float detuneOffset) const {
  const ParameterBlock& parameters = owner.parameters;
  const VoiceState& vs = voice.state;
  const int32_t b = parameterBase;
  const bool left = channel == Channel::left;

  float pan = parameters.getValue(b + kPan);
  if (const int32_t s = parameters.getInt(b + kPanEnvelope)) pan = vs.envelopeOutput[s - 1] * pan;
  if (const int32_t s = parameters.getInt(b + kPanLfo)) pan = vs.lfoOutput[s - 1] * pan;
  pan = clampUnit(pan);

  const int32_t levelEnvelope = parameters.getInt(b + kLevelEnvelope);
  float gain = parameters.getValue(b + kLevel);
  if (levelEnvelope != 0) gain = vs.envelopeOutput[levelEnvelope - 1] * gain;
  if (const int32_t s = parameters.getInt(b + kLevelLfo)) gain = ((vs.lfoOutput[s - 1] + 1.0f) * gain) * 0.5f;
  gain = clampUnit(gain);

  const float fixed = parameters.getValue(b + kFixedFrequency);
  float f = fixed * fixed;
  if (f == 0.0f) f = voice.frequency;
  if (const int32_t s = parameters.getInt(b + kPitchEnvelope)) f = vs.envelopeOutput[s - 1] * f;
  if (const int32_t s = parameters.getInt(b + kPitchLfo)) f = ((vs.lfoOutput[s - 1] + 1.0f) * f) * 0.5f;
  // The semitone term is added to the power of two, not to its exponent. The octave is
  // a whole number from -8 to 8, whose power of two maths::power gives exactly, as
  // ldexp does without the logarithm.
  const float semitone = static_cast<float>(parameters.getInt(b + kSemitone)) * 0.0833333358f;
  f = static_cast<float>(f * (powerOfTwo(parameters.getInt(b + kOctave)) + semitone));
  if (f < 0.0f) f = 0.0f;

  const float fine = parameters.getValue(b + (left ? kLeftFine : kRightFine));
  float x = ((64.0f * fine) * fine) * fine + 16.0f * detuneOffset;
  x = x < -64.0f ? -64.0f : (x > 64.0f ? 64.0f : x);
  const float p = clampUnit(pan + 0.25f * panOffset);

  const float rate = parameters.getValue(b + kSweepRate);
  state.shapeAngle = rate * rate != 0.0f ? sweptAngle(rate, left ? vs.runTime : vs.age)
                                         : kTwoPi * parameters.getValue(b + kWidth);
  state.startLevel = left ? state.leftLevel : state.rightLevel;
  state.phase = left ? state.leftPhase : state.rightPhase;
  state.frequency = f * (x * 0.0013020834f + 1.0f);

  if (sourceEnded(levelEnvelope, voice)) {
    state.level = 0.0f;
    return;
  }
  const int32_t panLaw = parameters.getInt(b + kPanLaw);
  state.level = (channelGain(panLaw, left ? 1.0f - p : p) * gain) * voice.level;
}

namespace {

// The phase step of a pass at state.frequency and the argument its waveform reads.
float passStep(Oscillator& oscillator, const OscillatorState& state, int32_t waveform, int32_t sampleRate,
               WaveArgument& argument) {
  const ParameterBlock& parameters = oscillator.owner.parameters;
  const int32_t b = oscillator.parameterBase;
  float w = ((kTwoPi / static_cast<float>(sampleRate)) * 0.5f) * state.frequency;
  if (waveform == kWavePulse) {
    argument.shapeAngle = state.shapeAngle;
  } else if (waveform == kWaveSpectral) {
    const int32_t index = oscillator.index;
    oscillator.spectral.updateSettings(parameters.getValue(b + kWidth), parameters.getValue(kBandwidthScale + index),
                                       parameters.getValue(b + kSweepRate), parameters.getValue(b + kHarmonic),
                                       parameters.getInt(kProfileType + index), sampleRate);
    argument.table = oscillator.spectral.table();
    w = w * 0.00390625f;
  } else if (waveform >= kWaveSlotFirst) {
    const int32_t member = maths::roundEven((63.0f * state.shapeAngle) / kTwoPi);
    argument.table = wavetableSlot(64 * (waveform - 6) + member);
  }
  return w;
}

// Modes 0 and 1: the local phase in [0, 2 pi) the pass starts from; the stored phase
// moves on by the pass.
float localPhase(OscillatorState& state, float w) {
  float pl = static_cast<float>(maths::reduceTurn(static_cast<double>(state.phase), static_cast<double>(kTwoPi)));
  if (pl < 0.0f) {  // only a phase left negative by mode 2
    pl = static_cast<float>(static_cast<double>(pl) + static_cast<double>(kTwoPi));
    if (pl >= kTwoPi) pl = 0.0f;
  }
  // The stored phase is otherwise never reduced; past 2^16 rad (far beyond what a
  // note reaches in hours) its float steps would make block boundaries jump, so it
  // restarts from the local phase, which is the same point of the cycle.
  if (!(std::fabs(state.phase) < 65536.0f)) state.phase = pl;
  state.phase = state.phase + 256.0f * w;
  return pl;
}

// Mode 2: the phase is kept below 2 pi; one left by another mode is reduced first so
// that table reads stay in range.
void modulatedPhase(OscillatorState& state) {
  if (!(std::fabs(state.phase) <= kTwoPi))
    state.phase = static_cast<float>(maths::reduceTurn(static_cast<double>(state.phase), static_cast<double>(kTwoPi)));
}

LevelRamp passRamp(const OscillatorState& state) {
  return {maths::flush(state.startLevel), maths::flush((state.level - state.startLevel) * 0.00390625f)};
}

}  // namespace

bool Oscillator::renderPass(OscillatorState& state, float* out, int32_t sampleRate) {
  const ParameterBlock& parameters = owner.parameters;
  const int32_t b = parameterBase;
  const int32_t waveform = parameters.getInt(b + kWaveformParameter);
  if (waveform == kWaveOff) return false;

  LevelRamp ramp = passRamp(state);
  // Below 1 Hz nothing is rendered and the phase stands still, yet the pass sounds.
  if (!(state.frequency >= 1.0f)) return true;

  const int32_t mode = parameters.getInt(b + kMode);
  const float drive = parameters.getValue(b + kDrive);
  WaveArgument argument;
  const float w = passStep(*this, state, waveform, sampleRate, argument);
  const WaveformRenderers& renderers = waveformRenderers(waveform);

  if (mode != 0 && mode != 1) {
    const float depthValue = parameters.getValue(b + kDepth);
    modulatedPhase(state);
    renderers.modulated(state.phase, w, argument, depthValue * depthValue, kPassFrames, out, ramp, drive * drive);
    return true;
  }

  // Modes 0 and 1: the pass is cut into segments that each end at the end of a
  // cycle, so the renderers never wrap the phase.
  float pl = localPhase(state, w);
  (mode == 1 ? renderers.multiplyCycles : renderers.addCycles)(pl, w, argument, kPassFrames, out, ramp, drive);
  return true;
}

#if WAVE_LANES_WIDE
int Oscillator::renderChannels(OscillatorState& state, const Voice& voice, float panOffset, float detuneOffset,
                               float* left, float* right, int32_t sampleRate) {
  // The right pass reads nothing the left one changes: both are prepared first.
  preparePass(state, voice, Channel::left, panOffset, detuneOffset);
  OscillatorState other = state;
  preparePass(other, voice, Channel::right, -panOffset, -detuneOffset);

  const ParameterBlock& parameters = owner.parameters;
  const int32_t waveform = parameters.getInt(parameterBase + kWaveformParameter);
  const int32_t mode = parameters.getInt(parameterBase + kMode);
  const WaveformRenderers& renderers = waveformRenderers(waveform);
  int sounded = 0;
  if (waveform != kWaveOff && state.frequency >= 1.0f && other.frequency >= 1.0f) {
    WaveArgument argument, otherArgument;
    const float w = passStep(*this, state, waveform, sampleRate, argument);
    const float otherW = passStep(*this, other, waveform, sampleRate, otherArgument);
    LevelRamp leftRamp = passRamp(state), rightRamp = passRamp(other);
    const float drive = parameters.getValue(parameterBase + kDrive);
    if (mode == 0 || mode == 1) {
      const float pl = localPhase(state, w);
      const float otherPl = localPhase(other, otherW);
      // Equal bits give equal terms; a -0 against a +0, or NaNs of other bits, take the
      // terms of each channel.
      if (maths::sameBits(w, otherW) && maths::sameBits(pl, otherPl) &&
          maths::sameBits(argument.shapeAngle, otherArgument.shapeAngle) &&
          argument.table == otherArgument.table) {
        const PairCycleRenderer pair = mode == 1 ? renderers.multiplyPairCycles : renderers.addPairCycles;
        pair(pl, w, argument, kPassFrames, left, right, leftRamp, rightRamp, drive);
      } else {
        const TwinCycleRenderer twin = mode == 1 ? renderers.multiplyTwinCycles : renderers.addTwinCycles;
        twin(pl, w, argument, otherPl, otherW, otherArgument, kPassFrames, left, right, leftRamp, rightRamp, drive);
      }
    } else {
      const float depthValue = parameters.getValue(parameterBase + kDepth);
      const float depth = depthValue * depthValue, driven = drive * drive;
      modulatedPhase(state);
      modulatedPhase(other);
      renderers.twinModulated(state.phase, w, argument, depth, driven, other.phase, otherW, otherArgument, depth,
                              driven, kPassFrames, left, right, leftRamp, rightRamp);
    }
    sounded = 2;
  }
  if (sounded == 0) {
    sounded = renderPass(state, left, sampleRate);
    sounded += renderPass(other, right, sampleRate);
  }
  finishPass(state, Channel::left);
  other.leftPhase = state.leftPhase;
  other.leftLevel = state.leftLevel;
  finishPass(other, Channel::right);
  state = other;
  return sounded;
}
#else
int Oscillator::renderChannels(OscillatorState& state, const Voice& voice, float panOffset, float detuneOffset,
                               float* left, float* right, int32_t sampleRate) {
  preparePass(state, voice, Channel::left, panOffset, detuneOffset);
  int sounded = renderPass(state, left, sampleRate);
  finishPass(state, Channel::left);
  preparePass(state, voice, Channel::right, -panOffset, -detuneOffset);
  sounded += renderPass(state, right, sampleRate);
  finishPass(state, Channel::right);
  return sounded;
}
#endif

void Oscillator::finishPass(OscillatorState& state, Channel channel) {
  if (channel == Channel::left) {
    state.leftPhase = state.phase;
    state.leftLevel = state.level;
  } else {
    state.rightPhase = state.phase;
    state.rightLevel = state.level;
  }
}

void Oscillator::resetPhases(OscillatorState& state) const {
  const ParameterBlock& parameters = owner.parameters;
  state.leftPhase = kTwoPi * parameters.getValue(parameterBase + kLeftStartPhase);
  state.rightPhase = kTwoPi * parameters.getValue(parameterBase + kRightStartPhase);
  state.startLevel = 0.0f;
  state.leftLevel = 0.0f;
  state.rightLevel = 0.0f;
}
