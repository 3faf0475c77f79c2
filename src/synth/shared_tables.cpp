#include "synth/shared_tables.h"

float sqrtTable[kSqrtTableSize];
float sineTable[kSineTableSize];
float noteFrequencyTable[kNoteCount];
float randomPhaseTable[kRandomPhaseTableSize];
uint32_t randomPhaseReadPosition = 0;
float noiseTable[kNoiseTableSize];

namespace {
const float kZeroSlot[kWavetableSlotSize] = {};
}

const float* wavetableSlot(int) { return kZeroSlot; }
uint32_t nextRandom() { return 0; }
void buildSqrtTable() {}
void buildSineTable() {}
void buildRandomPhaseTable() {}
void buildNoiseTable() {}
void writeNoteFrequencyTable() {}
