// An instrument's sound program: its parameters and the modules that read them.
// Modules hold settings only, so every voice of the instrument renders through them.
#pragma once

#include "dsp/delay.h"
#include "dsp/distortion.h"
#include "dsp/flanger.h"
#include "dsp/phaser.h"
#include "dsp/reverb.h"
#include "dsp/voice_filter.h"
#include "synth/envelope.h"
#include "synth/lfo.h"
#include "synth/noise_generator.h"
#include "synth/oscillator.h"
#include "synth/parameter_block.h"

class ModuleSet {
 public:
  ModuleSet();
  ModuleSet(const ModuleSet&) = delete;
  ModuleSet& operator=(const ModuleSet&) = delete;

  // Members are declared in construction order: the first oscillator builds the
  // random-phase table, which must come before the noise table.
  Oscillator oscillators[3];
  Lfo lfos[4];
  Envelope envelopes[4];
  float lastFrequency[16];  // [0]: target of the latest note started here, -1 = none yet
  ParameterBlock parameters;
  NoiseGenerator noise;
  VoiceFilter filters[4];  // low-pass, high-pass, band-pass, notch
  Phaser phaser;
  Flanger flanger;
  Distortion distortion;
  Delay delay;
  Reverb reverb;
};
