// Run-time state of an instrument's effect chain.
#pragma once
#include <cstdint>

#include "dsp/delay.h"
#include "dsp/distortion.h"
#include "dsp/flanger.h"
#include "dsp/phaser.h"
#include "dsp/reverb.h"

// All zero at creation; the delay output pair and the delay lines are created by
// the chain's first run and released with the state.
struct EffectState {
  EffectState() = default;
  EffectState(const EffectState&) = delete;
  EffectState& operator=(const EffectState&) = delete;
  ~EffectState();

  float* delayLeft = nullptr;  // the delay's output pair, 256 frames, 16-byte aligned
  float* delayRight = nullptr;
  void* delayStorage[2] = {};
  int32_t capacity = 0;
  PhaserState phaser{};
  DelayState delay{};
  ReverbState reverb{};
  FlangerState flanger{};
  DistortionState distortion{};
};
