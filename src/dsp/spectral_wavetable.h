// A long wavetable built from a harmonic spectrum whose partials are spread by a
// bandwidth profile, given random phases and transformed by an inverse FFT.
// Built only at start-up; during playback a change of settings only marks it stale.
#pragma once
#include <cstdint>

#include "dsp/fft.h"

// The inputs of one table, as the oscillator reads them from its parameters.
struct SpectralSettings {
  float bandwidth = 0.0f;       // 0.01..0.5; x 256 = bandwidth in cents
  float slope = 0.0f;           // 0..2, harmonic amplitude slope
  float harmonic = 0.0f;        // 0..10; x 255 = number of harmonics (capped)
  float bandwidthScale = 0.0f;  // 0..1; bandwidth grows as i^(1 + 19 x scale)
  int32_t profileType = -1;     // 0 narrow, 1 side bands, 2 wide, 3 Gaussian; others as 0
  int32_t sampleRate = 0;
};

// Equal settings give equal tables (floats compared exactly).
bool operator==(const SpectralSettings& a, const SpectralSettings& b);

// The random phases builds take: a table of SpectralWavetable::kSpectrumSize phases
// and the read position from which a build takes one full cycle of them, so that the
// position ends where it started (a build only reads it) and every build gets the
// same phases.
struct PhaseSource {
  const float* table = nullptr;
  const uint32_t* readPosition = nullptr;
};

// Everything a build needs besides the random phases: the spectrum and
// complex transform arrays, the transform's twiddles and bit-reversal order, and the
// cos and sin of the phases (about 3.5 MB in all). One workspace serves any number
// of builds in a row: start-up makes one for all its builds and releases it at the
// end, so the twiddles and phase rotations are computed once and fresh memory is
// touched once.
class SpectralWorkspace {
 public:
  SpectralWorkspace();
  ~SpectralWorkspace();
  SpectralWorkspace(const SpectralWorkspace&) = delete;
  SpectralWorkspace& operator=(const SpectralWorkspace&) = delete;

  float* spectrum;   // kSpectrumSize bins
  float* reordered;  // the bins in the transform's bit-reversed order
  double* re;        // kSpectrumSize each
  double* im;
  const Fft transform;

  // cos and sin of the phases taken from read position `start`, in the transform's
  // bit-reversed order: entry n belongs to bin transform.reversed(n). Computed on
  // first use and again if the position or the phase table is found changed.
  struct Rotations {
    const float* cosine;
    const float* sine;
  };
  Rotations rotations(const float* phaseTable, uint32_t start);

 private:
  float* phases_;  // the phase table the rotations were computed from
  float* cosine_;
  float* sine_;
  uint32_t start_ = 0;
  bool valid_ = false;
};

class SpectralWavetable {
 public:
  static constexpr int kTableSize = 131072;    // the oscillator loops over the first 65536
  static constexpr int kSpectrumSize = 65536;  // bins at 1/131072 of the normalisation rate

  // The table's builds take their phases from `phases`.
  explicit SpectralWavetable(const PhaseSource& phases) : phases_(phases) {}
  ~SpectralWavetable();
  SpectralWavetable(const SpectralWavetable&) = delete;
  SpectralWavetable& operator=(const SpectralWavetable&) = delete;

  // Records the settings and marks the table stale unless they equal the recorded
  // ones (floats compared exactly, the sample rate not compared). Creates the
  // zero-filled table on first use; allocates nothing afterwards.
  void updateSettings(float bandwidth, float bandwidthScale, float slope, float harmonic, int32_t profileType,
                      int32_t sampleRate);
  // Builds the recorded settings into the table if stale; start-up only. Without a
  // workspace the build uses one of its own.
  void build(SpectralWorkspace* workspace = nullptr);
  // If this table is stale and `twin` holds a table built from the same settings,
  // reads the twin's table from now on instead of its own (every build takes the same
  // phases, so a build would give the same table) and returns true; otherwise does
  // nothing and returns false. A shared table is never written: when one of the
  // twins is built anew, exchanged or destroyed, the others keep reading the table,
  // which then belongs to one of them.
  bool shareBuiltTwin(SpectralWavetable& twin);

  // Puts a table built elsewhere from `settings` (kTableSize floats as renderWaveform
  // writes them, the upper half zero) in place of the current one, and returns a table
  // of this one's that no one reads any more (the current one, or, when it is shared
  // with twins, the one a twin no longer needs) for the caller to reuse. No allocation: a front end that changes spectral
  // settings while playing builds on another thread and swaps the result in here
  // between two renders.
  float* exchangeTable(float* built, const SpectralSettings& settings);
  const float* table() const { return table_; }
  bool stale() const { return stale_ != 0; }
  const SpectralSettings& settings() const { return settings_; }

  // The steps of a build, public for the tests and benchmarks.

  // How the amplitude spectrum is accumulated. `everyBin` evaluates the profile of
  // every harmonic at every bin: the plain definition. `banded` evaluates only the
  // bins inside each harmonic's band (and adds a flat band's constant term, or a
  // Gaussian's over each run of bins where it provably stays the same, without
  // re-evaluating it) and gives the same spectrum bit for bit.
  enum class Method { banded, everyBin };

  // Number of entries of the amplitude list (harmonic 0 included), at least 1.
  static int32_t harmonicCount(float harmonic, int32_t sampleRate);
  // Amplitude of harmonic i >= 1: 1 for odd and 2 for even i, over (1 - slope) i + 1.
  // A zero denominator (slope = 1 + 1/i) gives 0, a negative one a negative
  // amplitude; a quotient that is not finite (a NaN slope) gives 0.
  static float amplitude(int32_t i, float slope);
  // Writes the kSpectrumSize-bin amplitude spectrum.
  static void computeSpectrum(const SpectralSettings& settings, float* spectrum, Method method);
  // Random phases, inverse FFT and normalisation into kTableSize entries (the upper
  // half zero). Takes one full cycle of the phases, so their read position ends where
  // it started.
  static void renderWaveform(const float* spectrum, float* table, const PhaseSource& phases,
                             SpectralWorkspace& workspace);
  // Both steps in the workspace.
  static void buildWaveform(const SpectralSettings& settings, float* table, Method method,
                            const PhaseSource& phases, SpectralWorkspace& workspace);

 private:
  // renderWaveform without the upper half, which it leaves as it is.
  static void renderCycle(const float* spectrum, float* table, const PhaseSource& phases,
                          SpectralWorkspace& workspace);

  // Stops sharing: a twin that reads another's table goes back to its own; one whose
  // table others read hands it to the first of them and takes that one's own table.
  // Afterwards this one reads its own table, which no one else reads.
  void detach();

  PhaseSource phases_;
  // The table read: own_, or the table of the twin it shares. kTableSize floats, of
  // which the upper half is always zero (so in every table this one owns).
  float* table_ = nullptr;
  float* own_ = nullptr;
  // Twins sharing one table: the owner's `nextTwin_` starts the list of those reading
  // its table, each of which has `owner_` set to it.
  SpectralWavetable* owner_ = nullptr;
  SpectralWavetable* nextTwin_ = nullptr;
  SpectralSettings settings_;
  uint8_t stale_ = 0;
};
