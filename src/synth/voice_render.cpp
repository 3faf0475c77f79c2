#include "synth/voice_render.h"

#include <algorithm>
#include <cmath>

#include "base/maths.h"
#include "base/memory.h"
#include "synth/module_set.h"
#include "synth/unit_settings.h"
#include "synth/voice.h"

namespace {

constexpr int kBlockFrames = 256;
constexpr int kMaxCopies = VoiceState::kOscillatorStates / 3;
constexpr int kFilterSwitch[4] = {176, 183, 190, 196};

void ensureScratch(VoiceState& state) {
  if (state.scratchCapacity >= kBlockFrames) return;
  release(state.scratchStorage[0]);
  release(state.scratchStorage[1]);
  state.scratchLeft = allocateAlignedFloats(kBlockFrames, &state.scratchStorage[0]);
  state.scratchRight = allocateAlignedFloats(kBlockFrames, &state.scratchStorage[1]);
  state.scratchCapacity = kBlockFrames;
}

// Renders copy `copy` of the three oscillators, left and right pass each; returns
// the number of passes that sounded.
int renderCopy(ModuleSet& moduleSet, Voice& voice, StereoBuffer block, int32_t sampleRate, int copy,
               float panOffset, float detuneOffset) {
  int sounded = 0;
  for (int j = 0; j < 3; ++j) {
    Oscillator& oscillator = moduleSet.oscillators[j];
    OscillatorState& state = voice.state.oscillatorStates[3 * copy + j];
    if (oscillator.isSilent(state, voice)) continue;
    sounded += oscillator.renderChannels(state, voice, panOffset, detuneOffset, block.left, block.right, sampleRate);
  }
  return sounded;
}

// The enabled sections in slot order, two at a time where there are two.
void runSections(VoiceState& state, const bool* enabled, StereoBuffer destination, StereoBuffer source, float k) {
  BiquadSection* sections[4];
  int count = 0;
  for (int slot = 0; slot < 4; ++slot) {
    if (enabled[slot]) sections[count++] = &state.filterSections[slot];
  }
  int i = 0;
  for (; i + 1 < count; i += 2) processBlockPair(*sections[i], *sections[i + 1], destination, source, k);
  if (i < count) sections[i]->processBlock(destination, source, k);
}

// The voice's sections one voice at a time; their coefficients are up to date.
void runFilters(VoiceState& state, const bool* enabled, bool parallel, StereoBuffer block) {
  if (parallel) {
    // Every slot filters a copy of the voice block; their outputs are summed.
    const StereoBuffer scratch{state.scratchLeft, state.scratchRight};
    const std::size_t bytes = kBlockFrames * sizeof(float);
    copy(scratch.left, block.left, bytes);
    copy(scratch.right, block.right, bytes);
    fill(block.left, 0, bytes);
    fill(block.right, 0, bytes);
    runSections(state, enabled, block, scratch, 1.0f);
  } else {
    runSections(state, enabled, block, block, 0.0f);
  }
}

// The float seconds that grow while a voice plays (LFO times, run time) lose the
// block increment to rounding as they grow: a third too slow from 2^15 s, frozen
// from 2^17 s. Past kLongTime whole cycles are taken off, which leaves the phase
// they give where it was, or, where no one period fits, the sum goes on in double;
// below it nothing changes.
constexpr float kLongTime = 8192.0f;

// t less its whole cycles at `cyclesPerSecond`; t itself when there is no cycle.
float foldTime(float t, double cyclesPerSecond) {
  if (!(cyclesPerSecond > 0.0)) return t;
  const double cycles = std::floor(static_cast<double>(t) * cyclesPerSecond);
  return static_cast<float>(static_cast<double>(t) - cycles / cyclesPerSecond);
}

// Adds one block to seconds t. Below kLongTime in float, as always; from there the sum
// is carried in `wide` (double) and t read from it, so the block step is never lost
// to the float's rounding. The float stays the time that counts: a t that was reset or
// set since the last block starts the double sum afresh.
float advanceTime(float t, double& wide, float step) {
  if (t < kLongTime) return t + step;
  if (static_cast<float>(wide) != t) wide = t;
  wide = wide + static_cast<double>(step);
  return static_cast<float>(wide);
}

// The run time only drives the width sweep of the oscillators (left passes): it is
// folded by the sweep's period when every sweeping oscillator has the same rate;
// otherwise it keeps growing, in double past kLongTime.
float foldRunTime(const ParameterBlock& parameters, float runTime) {
  float rate = 0.0f;
  for (int j = 0; j < 3; ++j) {
    const float r = parameters.getValue(21 + 23 * j);
    if (r * r == 0.0f) continue;
    if (rate != 0.0f && r != rate) return runTime;  // unrelated periods: left as it is
    rate = r;
  }
  return foldTime(runTime, rate);
}

}  // namespace

bool renderVoiceSources(ModuleSet& moduleSet, Voice& voice, StereoBuffer block, int32_t sampleRate) {
  VoiceState& state = voice.state;
  ensureScratch(state);
  const float blockSeconds = 256.0f / static_cast<float>(sampleRate);

  // Modulation sources of the block: the LFO chain, then the envelopes.
  float previous = 0.0f;
  for (int k = 0; k < 4; ++k) {
    previous = moduleSet.lfos[k].evaluate(state.lfoTime[k], previous);
    state.lfoOutput[k] = previous;
    state.lfoTime[k] += blockSeconds;
    if (state.lfoTime[k] >= kLongTime) {
      const float rate = moduleSet.parameters.getValue(138 + 4 * k);  // the LFO runs at rate^2 Hz
      state.lfoTime[k] = foldTime(state.lfoTime[k], static_cast<double>(rate) * rate);
    }
  }
  for (int k = 0; k < 4; ++k)
    state.envelopeOutput[k] = moduleSet.envelopes[k].evaluate(state.envelopeStates[k], state.envelopeCurves[k]);

  const ParameterBlock& parameters = moduleSet.parameters;
  const float panSpread = parameters.getValue(242);
  const float detuneSpread = parameters.getValue(4);
  const int32_t copies = std::min(parameters.getInt(5), kMaxCopies);
  int sounded = 0;
  if (copies >= 1) {
    const float panStep = static_cast<float>(panSpread * (1.0 / copies));
    const float detuneStep = static_cast<float>(detuneSpread * (1.0 / copies));
    for (int c = 0; c < copies; ++c) {
      const float panOffset = static_cast<float>(c) * panStep;
      const float detuneOffset = static_cast<float>(c) * detuneStep;
      sounded += renderCopy(moduleSet, voice, block, sampleRate, c, panOffset, detuneOffset);
    }
  }

  NoiseGenerator& noise = moduleSet.noise;
  if (!noise.noiseSilent(voice) && noise.renderNoise(state.noiseLevelMemory, voice, block)) ++sounded;

  state.age = advanceTime(state.age, state.longAge, blockSeconds);
  state.runTime = advanceTime(state.runTime, state.longRunTime, blockSeconds);
  if (state.runTime >= kLongTime) state.runTime = foldRunTime(moduleSet.parameters, state.runTime);
  return sounded != 0;
}

void finishVoices(ModuleSet& moduleSet, Voice* const* voices, const StereoBuffer* blocks, int count,
                  int32_t sampleRate) {
  const ParameterBlock& parameters = moduleSet.parameters;
  bool enabled[4];
  int sectionCount = 0;
  for (int slot = 0; slot < 4; ++slot) {
    enabled[slot] = parameters.getInt(kFilterSwitch[slot]) != 0;
    sectionCount += enabled[slot] ? 1 : 0;
  }
  const bool parallel = parameters.getInt(1) == 1;

  for (int v = 0; v < count; ++v) {
    VoiceState& state = voices[v]->state;
    const FilterModulation modulation{state.lfoOutput, state.envelopeOutput};
    for (int slot = 0; slot < 4; ++slot) {
      if (!enabled[slot]) continue;
      moduleSet.filters[slot].computeCoefficients(state.filterSections[slot], voiceFilterSettings(parameters, slot),
                                                  modulation, sampleRate);
    }
  }
  if (count >= 2 && count <= laneVoices() && sectionCount > 0) {
    // The voices side by side, each lane doing what one voice at a time does.
    BiquadSection* sections[kLaneVoices][4];
    for (int v = 0; v < count; ++v) {
      int i = 0;
      for (int slot = 0; slot < 4; ++slot) {
        if (enabled[slot]) sections[v][i++] = &voices[v]->state.filterSections[slot];
      }
    }
    processVoiceLanes(sections, blocks, count, sectionCount, parallel);
  } else {
    for (int v = 0; v < count; ++v) runFilters(voices[v]->state, enabled, parallel, blocks[v]);
  }

  // 0.1 x 10^(0.1 v), kept in double up to each sample's product.
  const double exponent = parameters.getValue(0) * static_cast<double>(0.1f);
  for (int v = 0; v < count; ++v) {
    const double gain = voices[v]->state.outputGain(10.0, exponent) * static_cast<double>(0.1f);
    const StereoBuffer block = blocks[v];
    for (int i = 0; i < kBlockFrames; ++i) block.left[i] = static_cast<float>(block.left[i] * gain);
    for (int i = 0; i < kBlockFrames; ++i) block.right[i] = static_cast<float>(block.right[i] * gain);
  }
}

bool renderVoice(ModuleSet& moduleSet, Voice& voice, StereoBuffer block, int32_t sampleRate) {
  if (!renderVoiceSources(moduleSet, voice, block, sampleRate)) return false;
  Voice* const one[1] = {&voice};
  finishVoices(moduleSet, one, &block, 1, sampleRate);
  return true;
}
