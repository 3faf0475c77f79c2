// Flanger, phaser, distortion, delay and reverb, in that order, each only while on.
#pragma once
#include <cstdint>

#include "base/stereo_buffer.h"
#include "dsp/delay.h"
#include "dsp/distortion.h"
#include "dsp/flanger.h"
#include "dsp/phaser.h"
#include "dsp/reverb.h"

struct EffectState;

// The chain's settings for one block: which effects are on, and the settings of
// those that are (the others' are not read).
struct EffectChainSettings {
  bool flangerOn = false;
  bool phaserOn = false;
  bool distortionOn = false;
  bool delayOn = false;
  bool reverbOn = false;
  FlangerSettings flanger;
  PhaserSettings phaser;
  DistortionSettings distortion;
  DelaySettings delay;
  ReverbSettings reverb;
};

// The five effects, as their owner keeps them.
struct EffectUnits {
  Flanger& flanger;
  Phaser& phaser;
  Distortion& distortion;
  Delay& delay;
  Reverb& reverb;
};

// Runs the chain on the 256-frame mix in place.
void runEffectChain(const EffectUnits& units, EffectState& state, StereoBuffer mix,
                    const EffectChainSettings& settings, int32_t sampleRate);
