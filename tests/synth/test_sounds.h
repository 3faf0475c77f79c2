// Parameter settings shared by the instrument-core tests.
#pragma once

#include "synth/parameter_block.h"

// Oscillator j at the note's own pitch: octave 0, semitone 0, no fine tune, linear pan.
inline void setPlainOscillator(ParameterBlock& p, int j, float waveform, float level, float pan) {
  const int b = 23 * j;
  p.setValue(18 + b, waveform);
  p.setValue(26 + b, level);
  p.setValue(36 + b, pan);
  p.setValue(32 + b, 0.0f);
  p.setValue(33 + b, 0.0f);
  p.setValue(34 + b, 0.0f);
  p.setValue(35 + b, 0.0f);
}
