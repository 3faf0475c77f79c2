#include "dsp/effect_chain.h"

#include "base/memory.h"
#include "dsp/effect_state.h"
#include "synth/module_set.h"

namespace {

constexpr int32_t kFrames = 256;
constexpr int kFlangerOn = 244;
constexpr int kPhaserOn = 211;
constexpr int kDistortionOn = 215;
constexpr int kDelayOn = 220;
constexpr int kReverbOn = 224;

}  // namespace

EffectState::~EffectState() {
  release(delayStorage[0]);
  release(delayStorage[1]);
}

void runEffectChain(ModuleSet& moduleSet, EffectState& state, StereoBuffer mix, int32_t sampleRate) {
  // The delay's output pair: the chain's only allocation, on its first run.
  if (state.capacity < kFrames) {
    release(state.delayStorage[0]);
    release(state.delayStorage[1]);
    state.delayLeft = allocateAlignedFloats(kFrames, &state.delayStorage[0]);
    state.delayRight = allocateAlignedFloats(kFrames, &state.delayStorage[1]);
    state.capacity = kFrames;
  }

  const ParameterBlock& parameters = moduleSet.parameters;
  if (parameters.getInt(kFlangerOn) != 0) {
    moduleSet.flanger.sampleRate = static_cast<float>(sampleRate);
    moduleSet.flanger.run(mix, state.flanger);
  }
  if (parameters.getInt(kPhaserOn) != 0) moduleSet.phaser.run(mix, state.phaser);
  if (parameters.getInt(kDistortionOn) != 0) moduleSet.distortion.run(mix, state.distortion);
  if (parameters.getInt(kDelayOn) != 0) {
    moduleSet.delay.updateSettings(state.delay, sampleRate);
    moduleSet.delay.run(StereoBuffer{state.delayLeft, state.delayRight}, mix, state.delay);
    copy(mix.left, state.delayLeft, kFrames * sizeof(float));
    copy(mix.right, state.delayRight, kFrames * sizeof(float));
  }
  if (parameters.getInt(kReverbOn) != 0) {
    moduleSet.reverb.updateSettings(state.reverb);
    moduleSet.reverb.run(mix);
  }
}
