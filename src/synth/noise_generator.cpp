/*
 * Adds an instrument's noise source into a voice block. renderNoise scales level and pan by the
 * voice's selected envelope and LFO outputs, turns them into left and right gains through
 * channelGain, and ramps from the gains kept in noiseLevelMemory to the new ones across the block.
 * White noise reads the shared table directly; pink noise runs each entry through the module's
 * filter. The read position and filter state belong to the module, so each voice rendered moves
 * the one stream on. noiseSilent tells whether the source has ended for a voice.
 */
#include "synth/noise_generator.h"

#include "synth/envelope.h"
#include "synth/module_set.h"
#include "synth/oscillator.h"
#include "synth/shared_tables.h"
#include "synth/voice.h"

namespace {

enum : int32_t {
  kType = 86,
  kLevel = 87,
  kLevelLfo = 88,
  kLevelEnvelope = 89,
  kPan = 90,
  kPanLaw = 91,
  kPanLfo = 92,
  kPanEnvelope = 93,
};

constexpr int32_t kBlockFrames = 256;
constexpr uint32_t kPositionMask = kNoiseTableSize - 1;

}  // namespace

NoiseGenerator::NoiseGenerator(ModuleSet& owner) : owner(owner) { buildSharedTables(); }

bool NoiseGenerator::noiseSilent(const Voice& voice) const {
  // With a level envelope selected, the source ends when that envelope finishes; without one, it
  // ends when the gate is released.
  const int32_t e = owner.parameters.getInt(kLevelEnvelope);
  if (e != 0) return Envelope::isFinished(voice.state.envelopeStates[e - 1]);
  return voice.gate == 0;
}

bool NoiseGenerator::renderNoise(float noiseLevelMemory[2], const Voice& voice, StereoBuffer block) {
  const ParameterBlock& parameters = owner.parameters;
  const VoiceState& vs = voice.state;
  const int32_t type = parameters.getInt(kType);
  if (type == kOff) return false;

  float pan = parameters.getValue(kPan);
  // Selectors are 1-based and 0 means none; pan is clamped to [0, 1] only after both scalings.
  if (const int32_t s = parameters.getInt(kPanEnvelope)) pan = vs.envelopeOutput[s - 1] * pan;
  if (const int32_t s = parameters.getInt(kPanLfo)) pan = vs.lfoOutput[s - 1] * pan;
  pan = pan < 0.0f ? 0.0f : (pan > 1.0f ? 1.0f : pan);

  float level = parameters.getValue(kLevel);
  if (const int32_t s = parameters.getInt(kLevelEnvelope)) level = vs.envelopeOutput[s - 1] * level;
  if (const int32_t s = parameters.getInt(kLevelLfo)) level = vs.lfoOutput[s - 1] * level;
  // The level is clamped only from below.
  if (level < 0.0f) level = 0.0f;

  const int32_t panLaw = parameters.getInt(kPanLaw);
  const float newLeft = (channelGain(panLaw, 1.0f - pan) * level) * voice.level;
  const float newRight = (channelGain(panLaw, pan) * level) * voice.level;
  const float prevLeft = noiseLevelMemory[0];
  const float prevRight = noiseLevelMemory[1];
  noiseLevelMemory[0] = newLeft;
  noiseLevelMemory[1] = newRight;
  // The step is 1/256 of the change: from 0 to 0.5 it is 0.001953125, and the next block starts
  // exactly at 0.5.
  const float incLeft = (newLeft - prevLeft) * 0.00390625f;
  const float incRight = (newRight - prevRight) * 0.00390625f;

  if (type == kWhite)
    renderWhite(block, prevLeft, incLeft, prevRight, incRight);
  else if (type == kPink)
    renderPink(block, prevLeft, incLeft, prevRight, incRight);
  // Other non-zero types add nothing but still return true; the position, which white noise moves
  // on by 512 per block, is stored unmasked and restarts here at the table's end.
  if (readPosition >= static_cast<uint32_t>(kNoiseTableSize)) readPosition = 0;
  return true;
}

// Left and right take alternate table entries.
void NoiseGenerator::renderWhite(StereoBuffer block, float curLeft, float incLeft, float curRight, float incRight) {
  uint32_t pos = readPosition;
  for (int32_t i = 0; i < kBlockFrames; ++i) {
    block.left[i] = block.left[i] + noiseTable[pos++ & kPositionMask] * curLeft;
    block.right[i] = block.right[i] + noiseTable[pos++ & kPositionMask] * curRight;
    curLeft = curLeft + incLeft;
    curRight = curRight + incRight;
  }
  readPosition = pos;
}

// Kellet's refined pink filter over the interleaved left and right samples, with
// one state for both channels, kept as floats between samples.
inline double NoiseGenerator::nextPink() {
  // The left and right frames call this in turn, so both channels step the same filter state.
  float* b = pinkState;
  const double x = noiseTable[readPosition++ & kPositionMask];
  b[0] = static_cast<float>(0.99886 * b[0] + 0.0555179 * x);
  b[1] = static_cast<float>(0.99332 * b[1] + 0.0750759 * x);
  b[2] = static_cast<float>(0.969 * b[2] + 0.153852 * x);
  b[3] = static_cast<float>(0.8665 * b[3] + 0.3104856 * x);
  b[4] = static_cast<float>(0.55 * b[4] + 0.5329522 * x);
  b[5] = static_cast<float>(-0.7616 * b[5] - 0.016898 * x);
  // b[6] joins the sum before it is updated, so it carries the previous entry's term.
  const double pink = static_cast<double>(b[0]) + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + 0.5362 * x;
  b[6] = static_cast<float>(0.115926 * x);
  return pink;
}

void NoiseGenerator::renderPink(StereoBuffer block, float curLeft, float incLeft, float curRight, float incRight) {
  for (int32_t i = 0; i < kBlockFrames; ++i) {
    // The pink output is scaled by 0.3 before the channel gain ramp is applied.
    block.left[i] = static_cast<float>(block.left[i] + (nextPink() * curLeft) * 0.3);
    block.right[i] = static_cast<float>(block.right[i] + (nextPink() * curRight) * 0.3);
    curLeft = curLeft + incLeft;
    curRight = curRight + incRight;
  }
}
