// The oscillator waveforms 1..13 and their sample loops. Every waveform has a
// segment renderer for the add and multiply modes (a run of samples that never
// crosses the end of a cycle; separate add and multiply loops so that the
// per-sample body has no mode test) and a modulated renderer for mode 2 (phase
// step modulated by the channel content, result multiplied into it).
#pragma once
#include <cstdint>

#include "base/lanes.h"

// The oscillator loops at eight (AVX2) and sixteen (AVX-512) lanes, chosen at run time,
// and with them the loop that renders a stereo pair's two channels together.
// GCC only: clang refuses the generic loop's vector arguments to the target functions
// before it inlines them (its builds here are the fuzz targets, which keep four lanes).
#if LANES_WIDE && LANES_SEGMENT_RUNS && !defined(__clang__)
#define WAVE_LANES_WIDE 1
#else
#define WAVE_LANES_WIDE 0
#endif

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

// The add or multiply mode for the two channels of a stereo pass that share the local
// phase pl, the step, the wave argument and the drive, and differ only in their levels:
// each channel gets what a CycleRenderer gives it (left with leftRamp, right with
// rightRamp), the phase and wave terms worked out once for both.
using PairCycleRenderer = void (*)(float pl, float w, const WaveArgument& argument, int32_t count, float* left,
                                   float* right, LevelRamp& leftRamp, LevelRamp& rightRamp, float drive);

// The add or multiply mode for the two channels of a stereo pass that each have their
// own local phase, step and wave argument (the drive is the same): each channel gets
// what a CycleRenderer gives it, the terms of the two worked out side by side.
using TwinCycleRenderer = void (*)(float leftPl, float leftW, const WaveArgument& leftArgument, float rightPl,
                                   float rightW, const WaveArgument& rightArgument, int32_t count, float* left,
                                   float* right, LevelRamp& leftRamp, LevelRamp& rightRamp, float drive);

// Mode 2 for the two channels of a stereo pass, each with its own phase, step, wave
// argument, depth, ramp and drive: each channel gets what the ModulatedRenderer gives
// it, the samples of the two taken in one loop so that their chains of phase steps
// overlap.
using TwinModulatedRenderer = void (*)(float& leftPhase, float leftW, const WaveArgument& leftArgument,
                                       float leftDepth, float leftDrive, float& rightPhase, float rightW,
                                       const WaveArgument& rightArgument, float rightDepth, float rightDrive,
                                       int32_t count, float* left, float* right, LevelRamp& leftRamp,
                                       LevelRamp& rightRamp);

struct WaveformRenderers {
  SegmentRenderer add;
  SegmentRenderer multiply;
  ModulatedRenderer modulated;
  CycleRenderer addCycles;
  CycleRenderer multiplyCycles;
#if WAVE_LANES_WIDE  // the other builds render one channel at a time
  PairCycleRenderer addPairCycles;
  PairCycleRenderer multiplyPairCycles;
  TwinCycleRenderer addTwinCycles;
  TwinCycleRenderer multiplyTwinCycles;
  TwinModulatedRenderer twinModulated;
#endif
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
