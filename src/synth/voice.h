// Per-note records: a voice slot and the state its note carries from block to block.
#pragma once
#include <cstdint>

#include "base/maths.h"
#include "dsp/voice_filter.h"
#include "synth/envelope.h"
#include "synth/oscillator.h"

class ModuleSet;

struct VoiceState {
  static constexpr int kOscillatorStates = 27;  // 3 oscillators x 9 unison copies

  float age;      // seconds since the voice last started or stopped
  float runTime;  // seconds since the voice was created
  float lfoOutput[4];
  float envelopeOutput[4];
  OscillatorState oscillatorStates[kOscillatorStates];  // entry 3 * copy + oscillator
  EnvelopeState envelopeStates[4];
  float lfoTime[4];
  float noiseLevelMemory[2];
  BiquadSection filterSections[4];
  // Scratch pair of the parallel filter routing, allocated on the first render.
  int32_t scratchCapacity;
  float* scratchLeft;
  float* scratchRight;
  void* scratchStorage[2];
  // age and runTime kept in double once they pass the long-time mark (see renderVoice).
  double longAge;
  double longRunTime;
  maths::PowerCache outputGain;  // 10^(0.1 v) of the output gain parameter v
  maths::FloatPowerCache envelopeCurves[4];
};

struct Voice {
  Voice();
  ~Voice();  // releases the scratch pair (the player never destroys voices)
  Voice(const Voice&) = delete;
  Voice& operator=(const Voice&) = delete;

  uint8_t active = 0;
  ModuleSet* moduleSet = nullptr;
  VoiceState state{};
  uint8_t gate = 0;
  uint8_t note = 0;
  float frequency = 440.0f;
  float level = 1.0f;
  float targetFrequency = 440.0f;
  float glideDistance = 0.0f;
  float glideStep = 0.0f;
};

// One glide step towards the target frequency, never past it; once per block.
void advanceGlide(Voice& voice);
// Frees the voice and clears its per-note state.
void stopVoice(Voice& voice);
// Clears the per-note state of a voice that a new note takes over while it sounds.
void resetForRestart(VoiceState& state, const ModuleSet& moduleSet);
