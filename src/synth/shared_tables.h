// Lookup tables shared by every instrument of the process. Built once, by the first
// instrument constructed (the random-phase table strictly before the noise table, so
// both take the same random numbers in every run), and read-only afterwards: the
// random-phase read position stays at 0, as every spectral build takes one whole
// cycle of phases from it.
#pragma once
#include <cstdint>

#include "dsp/spectral_wavetable.h"

inline constexpr int kSqrtTableSize = 65536;
inline constexpr int kSineTableSize = 4096;
inline constexpr int kNoteCount = 120;
inline constexpr int kRandomPhaseTableSize = 65536;
inline constexpr int kNoiseTableSize = 65536;
inline constexpr int kWavetableSlotCount = 512;  // 8 groups of 64
inline constexpr int kWavetableSlotSize = 2048;

// The large tables are written into one block of memory that buildSharedTables makes
// (in one large page where the system has them, rather than 200 small pages each
// costing a fault), or, failing that, into static arrays; before the first
// buildSharedTables they point to those arrays, all zeros.
extern float* sqrtTable;                         // kSqrtTableSize: sqrt(i / 65535)
extern float* sineTable;                         // kSineTableSize: one cycle
extern float noteFrequencyTable[kNoteCount];     // 16.35 Hz * 2^(n/12)
extern float* randomPhaseTable;                  // kRandomPhaseTableSize: [0, 2pi)
extern uint32_t randomPhaseReadPosition;
extern float* noiseTable;                        // kNoiseTableSize: white noise, about -1..1

// The random-phase table and its read position, as spectral wavetable builds take them
// (building the tables first if they are not yet).
PhaseSource randomPhases();

// The wavetable slots are never written: every slot reads as 2048 zeros.
const float* wavetableSlot(int number);

// Linear congruential generator, outputs 0..32767; the seed starts at 1.
uint32_t nextRandom();

// Builds every table the first time it is called, on whichever thread calls first;
// callers on other threads at the same time wait until the tables are complete.
// Afterwards a call costs one check and never locks or allocates. Instruments and
// module sets call it when they are constructed, never while rendering.
void buildSharedTables();
