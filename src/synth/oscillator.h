// One of an instrument's three oscillators. The module holds settings only; each
// voice and unison copy keeps its own OscillatorState.
#pragma once
#include <cstdint>

#include "dsp/spectral_wavetable.h"
#include "synth/waveform_renderers.h"

class ModuleSet;
struct Voice;

struct OscillatorState {
  float level;       // target level of the current pass
  float frequency;   // Hz, fine tune and detune included
  float shapeAngle;  // pulse width or wavetable member, radians
  float phase;       // running phase, never reduced when stored
  float leftPhase;
  float rightPhase;
  float startLevel;
  float leftLevel;
  float rightLevel;
};

enum class Channel { left, right };

class Oscillator {
 public:
  Oscillator(ModuleSet& owner, int32_t index);

  bool isSilent(const OscillatorState& state, const Voice& voice) const;
  void preparePass(OscillatorState& state, const Voice& voice, Channel channel, float panOffset,
                   float detuneOffset) const;
  // Renders 256 samples into out; false only for waveform 0.
  bool renderPass(OscillatorState& state, float* out, int32_t sampleRate);
  static void finishPass(OscillatorState& state, Channel channel);
  // The left pass into left and the right pass into right, each prepared, rendered and
  // finished as above (the right with -panOffset and -detuneOffset), and the state left
  // as the two would leave it. Where both channels come to the same phase, step, wave
  // argument and drive (modes 0 and 1) the shared terms are worked out once; other pairs
  // of those modes at 1 Hz or more have the terms of their two channels worked out side
  // by side, and mode 2 at 1 Hz or more renders the samples of the two in one loop.
  // Returns how many of the two passes sounded. (The builds without the wide lanes take
  // the two passes every time.)
  int renderChannels(OscillatorState& state, const Voice& voice, float panOffset, float detuneOffset, float* left,
                     float* right, int32_t sampleRate);
  void resetPhases(OscillatorState& state) const;

  ModuleSet& owner;
  int32_t index;
  int32_t parameterBase;  // 23 * index
  SpectralWavetable spectral;
};

// Gain of one channel for a pan position g in [0, 1] towards that channel (1 - pan
// for the left, pan for the right): g itself for the linear law (law 0), otherwise
// its square root from the shared table, with 1.0 at g >= 1.
float channelGain(int32_t panLaw, float g);
