// The oscillator waveforms 1..13 and their sample loops. Every waveform has a
// segment renderer for the add and multiply modes (a run of samples that never
// crosses the end of a cycle; separate add and multiply loops so that the
// per-sample body has no mode test) and a modulated renderer for mode 2 (phase
// step modulated by the channel content, result multiplied into it).
#pragma once
#include <cstdint>

// Level at the current sample and its per-sample increment.
struct LevelRamp {
  float current;
  float increment;
};

// What a waveform needs besides the phase: the pulse width angle (waveform 4) or
// the table it reads (waveform 6: the spectral table; 7..13: a wavetable slot).
struct WaveArgument {
  float shapeAngle = 0.0f;
  const float* table = nullptr;
};

enum Waveform : int32_t {
  kWaveOff = 0,
  kWaveSine = 1,
  kWaveRisingSaw = 2,
  kWaveFallingSaw = 3,
  kWavePulse = 4,
  kWaveTriangle = 5,
  kWaveSpectral = 6,
  kWaveSlotFirst = 7,
  kWaveSlotLast = 13,
};

// Renders count samples from phase, adding y * level into out (or multiplying
// out by it); phase ends count * w further on, the ramp count increments on.
using SegmentRenderer = void (*)(float& phase, float w, const WaveArgument& argument, int32_t count, float* out,
                                 LevelRamp& ramp, float drive);
// Renders count samples, each multiplying out[i] by y * level, with the phase step
// w * (1 + depth * out[i]) and the phase reduced modulo 2 pi after every sample.
using ModulatedRenderer = void (*)(float& phase, float w, const WaveArgument& argument, float depth, int32_t count,
                                   float* out, LevelRamp& ramp, float drive);

// Renders count samples of the add or multiply mode from the local phase pl in
// [0, 2 pi), cut into segments that each end at the end of a cycle: each takes
// ceil((2 pi - pl) / w) samples (at most those left), with the quotient computed as
// (2 pi - pl) * (1 / w) in double and rounded to float, and the phase is reduced by a
// cycle after it. In the multiply mode each further segment uses the square of the
// drive, held at the largest float (an infinite drive would turn a zero into NaN).
using CycleRenderer = void (*)(float& pl, float w, const WaveArgument& argument, int32_t count, float* out,
                               LevelRamp& ramp, float drive);

struct WaveformRenderers {
  SegmentRenderer add;
  SegmentRenderer multiply;
  ModulatedRenderer modulated;
  CycleRenderer addCycles;
  CycleRenderer multiplyCycles;
};

// The renderers of waveform 1..13.
const WaveformRenderers& waveformRenderers(int32_t waveform);

inline void renderSegment(int32_t waveform, float& phase, float w, const WaveArgument& argument, int32_t count,
                          float* out, bool multiply, LevelRamp& ramp, float drive) {
  const WaveformRenderers& r = waveformRenderers(waveform);
  (multiply ? r.multiply : r.add)(phase, w, argument, count, out, ramp, drive);
}

inline void renderModulated(int32_t waveform, float& phase, float w, const WaveArgument& argument, float depth,
                            int32_t count, float* out, LevelRamp& ramp, float drive) {
  waveformRenderers(waveform).modulated(phase, w, argument, depth, count, out, ramp, drive);
}
