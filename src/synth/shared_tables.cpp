#include "synth/shared_tables.h"

#include <cmath>
#include <cstddef>

#include "base/maths.h"
#include "base/memory.h"

namespace {

// The tables' places when no block can be had.
struct Tables {
  float sqrt[kSqrtTableSize];
  float sine[kSineTableSize];
  float randomPhase[kRandomPhaseTableSize];
  float noise[kNoiseTableSize];
};
Tables staticTables;

}  // namespace

float* sqrtTable = staticTables.sqrt;
float* sineTable = staticTables.sine;
float noteFrequencyTable[kNoteCount];
float* randomPhaseTable = staticTables.randomPhase;
uint32_t randomPhaseReadPosition = 0;
float* noiseTable = staticTables.noise;

namespace {

// Every wavetable slot reads as zeros, so they all share one table. Not const, so that
// it is zero-filled memory rather than 8 KB of zeros in the program file; nothing
// writes it (wavetableSlot hands it out read-only).
float zeroSlot[kWavetableSlotSize];

uint32_t randomSeed = 1;

void writeSqrtTable() {
  // i * c is exact in double (17-bit integer times a 24-bit significand).
  const double c = static_cast<float>(1.0 / 65535.0);
  for (int i = 0; i < kSqrtTableSize; ++i) sqrtTable[i] = static_cast<float>(std::sqrt(i * c));
}

void writeSineTable() {
  const double c = maths::kTwoPi / 4096.0f;  // exact: a power-of-two division
  for (int i = 0; i < kSineTableSize; ++i) sineTable[i] = static_cast<float>(std::sin(i * c));
}

void writeNoteFrequencyTable() {
  double frequency = 16.35;
  for (int n = 0; n < kNoteCount; ++n) {
    noteFrequencyTable[n] = static_cast<float>(frequency);
    frequency *= 1.0594630943592953;
  }
}

void writeRandomPhaseTable() {
  const double twoPi = maths::kTwoPi;
  for (int i = 0; i < kRandomPhaseTableSize; ++i) {
    const double r = nextRandom();
    randomPhaseTable[i] = static_cast<float>(r * (1.0 / 32768.0) * twoPi);
  }
  randomPhaseReadPosition = 0;
}

void writeNoiseTable() {
  const double c = static_cast<float>(1.0 / 32767.0);
  for (int i = 0; i < kNoiseTableSize; ++i) {
    const double u = nextRandom() / 32768.0;
    // 32766 = 3 * (10923 - 1): centres the values on zero.
    noiseTable[i] = maths::flush(static_cast<float>(((6.0 * u) * 10923.0 - 32766.0) * c));
  }
}

// A block for the tables: one large page (2 MB) made present in one call where the
// system has them (a fault per 4 KB page costs 10 to 20 us in a virtual machine), or
// zero pages made present likewise. Kept for the life of the process.
Tables* tableBlock() {
#if defined(__linux__)
  static_assert(sizeof(Tables) <= kLargePageBytes);
  return static_cast<Tables*>(allocateWorkPages(kLargePageBytes));
#else
  return nullptr;
#endif
}

bool writeAllTables() {
  Tables* tables = tableBlock();
  if (tables == nullptr) {
    tables = &staticTables;
    prepareForWriting(tables, sizeof *tables);
  }
  sqrtTable = tables->sqrt;
  sineTable = tables->sine;
  randomPhaseTable = tables->randomPhase;
  noiseTable = tables->noise;
  writeSqrtTable();
  writeSineTable();
  writeNoteFrequencyTable();
  // The random numbers go to the phases first and to the noise second.
  writeRandomPhaseTable();
  writeNoiseTable();
  return true;
}

}  // namespace

static_assert(kRandomPhaseTableSize == SpectralWavetable::kSpectrumSize, "a spectral build takes one cycle of phases");

// Built first, so that the table handed out is the one in its final place.
PhaseSource randomPhases() {
  buildSharedTables();
  return PhaseSource{randomPhaseTable, &randomPhaseReadPosition};
}

const float* wavetableSlot(int) { return zeroSlot; }

uint32_t nextRandom() {
  randomSeed = randomSeed * 214013u + 2531011u;
  return (randomSeed >> 16) & 0x7FFFu;
}

void buildSharedTables() {
  // A function-local static is initialised exactly once, and every other caller,
  // on any thread, waits for that and then sees the finished tables.
  static const bool built = writeAllTables();
  (void)built;
}
