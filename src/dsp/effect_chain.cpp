/*
 * Runs an instrument's enabled effects in place on one 256-frame mix and frees the delay's output
 * pair when the state goes. The delay is the one effect that writes to a separate pair, which is
 * then copied back over the mix.
 */
#include "dsp/effect_chain.h"

#include "base/memory.h"
#include "dsp/effect_state.h"

namespace {

constexpr int32_t kFrames = 256;

}  // namespace

EffectState::~EffectState() {
  release(delayStorage[0]);
  release(delayStorage[1]);
}

void runEffectChain(const EffectUnits& units, EffectState& state, StereoBuffer mix,
                    const EffectChainSettings& settings, int32_t sampleRate) {
  // The delay's output pair: the chain's only allocation, on its first run.
  if (state.capacity < kFrames) {
    // On the first run both storage pointers are still null, which release ignores.
    release(state.delayStorage[0]);
    release(state.delayStorage[1]);
    state.delayLeft = allocateAlignedFloats(kFrames, &state.delayStorage[0]);
    state.delayRight = allocateAlignedFloats(kFrames, &state.delayStorage[1]);
    state.capacity = kFrames;
  }

  if (settings.flangerOn) {
    units.flanger.sampleRate = static_cast<float>(sampleRate);
    units.flanger.run(mix, state.flanger, settings.flanger);
  }
  if (settings.phaserOn) units.phaser.run(mix, state.phaser, settings.phaser);
  if (settings.distortionOn) units.distortion.run(mix, state.distortion, settings.distortion);
  if (settings.delayOn) {
    // The lines are created only when their length changes, so after the first call this only
    // stores the rate.
    units.delay.updateSettings(state.delay, sampleRate);
    units.delay.run(StereoBuffer{state.delayLeft, state.delayRight}, mix, state.delay, settings.delay);
    // The delay pair and the mix are separate arrays, as copy requires.
    copy(mix.left, state.delayLeft, kFrames * sizeof(float));
    copy(mix.right, state.delayRight, kFrames * sizeof(float));
  }
  if (settings.reverbOn) {
    units.reverb.updateSettings(state.reverb, settings.reverb);
    units.reverb.run(mix);
  }
}
