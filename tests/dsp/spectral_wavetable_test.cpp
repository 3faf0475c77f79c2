#include "dsp/spectral_wavetable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "allocation_counter.h"
#include "base/memory.h"
#include "base/lanes.h"
#include "dsp/fft.h"

namespace {

using Method = SpectralWavetable::Method;
constexpr int kSpectrum = SpectralWavetable::kSpectrumSize;
constexpr int kTable = SpectralWavetable::kTableSize;

// Phases of the tests' own, kSpectrum of them in [0, 2 pi), and their read position.
struct TestPhases {
  std::vector<float> table = std::vector<float>(kSpectrum);
  uint32_t readPosition = 0;
  TestPhases() {
    uint32_t seed = 1;
    for (float& phase : table) {
      seed = seed * 1664525u + 1013904223u;
      phase = static_cast<float>((seed >> 8) * (6.283185307179586 / 16777216.0));
    }
  }
  PhaseSource source() { return PhaseSource{table.data(), &readPosition}; }
};

TestPhases& phases() {
  static TestPhases shared;
  return shared;
}

class SpectralWavetableTest : public ::testing::Test {
 protected:
  void SetUp() override { phases().readPosition = 0; }
};

SpectralSettings settings(int32_t profile, float bandwidth, float scale, float harmonic, float slope) {
  SpectralSettings s;
  s.bandwidth = bandwidth;
  s.slope = slope;
  s.harmonic = harmonic;
  s.bandwidthScale = scale;
  s.profileType = profile;
  s.sampleRate = 44100;
  return s;
}

std::vector<float> spectrumOf(const SpectralSettings& s, Method method) {
  std::vector<float> spectrum(kSpectrum, -1.0f);
  SpectralWavetable::computeSpectrum(s, spectrum.data(), method);
  return spectrum;
}

std::vector<float> waveformOf(const SpectralSettings& s) {
  std::vector<float> table(kTable, -1.0f);
  SpectralWorkspace workspace;
  SpectralWavetable::buildWaveform(s, table.data(), Method::banded, phases().source(), workspace);
  return table;
}

bool allFinite(const std::vector<float>& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

// Settings rows: bandwidth, bandwidth scale, harmonic value, slope. Narrowest and
// widest bands, scales from 0 to 1 (exponent 1 to 20), 16, 271 and 488 harmonics,
// slopes 0, 1, 1.5 (a zero denominator) and 2 (negative amplitudes); two rows with a
// negative bandwidth (not reachable from the parameters) test bands of negative width.
struct Row {
  float bandwidth, scale, harmonic, slope;
};
constexpr Row kRows[] = {
    {0.01f, 0.0f, 10.0f, 0.0f}, {0.5f, 0.0f, 10.0f, 2.0f}, {0.25f, 0.1f, 1.0f, 1.0f},   {0.5f, 0.3f, 10.0f, 1.5f},
    {0.01f, 1.0f, 0.0f, 0.0f},  {0.5f, 1.0f, 10.0f, 2.0f}, {0.12f, 0.05f, 10.0f, 0.3f}, {-0.2f, 0.2f, 1.0f, 0.5f},
};

// Two more Gaussian rows: typical scale-0.1 spectra, where most harmonics span the
// whole spectrum and g changes every few bins far out but stays put over long runs
// near the centres, so every way of finding a run's end is taken (predicted ends,
// searched ends, bins too close to a boundary to call, sides ending inside a batch,
// values near float midpoints).
constexpr Row kGaussianRows[] = {{0.2f, 0.1f, 10.0f, 0.0f}, {0.05f, 0.1f, 10.0f, 0.0f}};

// The banded accumulation must reproduce the every-bin definition exactly, for every
// profile type (7 is out of range and behaves as 0), with each vector kernel the
// processor has (the Gaussian's kernels approximate exp differently). The heaviest
// rows take about 30 million profile evaluations each in the definition.
TEST_F(SpectralWavetableTest, BandedSpectrumEqualsEveryBinDefinitionBitForBit) {
  int rows = 0, nonZeroRows = 0;
  std::vector<Row> gaussianRows(std::begin(kRows), std::end(kRows));
  gaussianRows.insert(gaussianRows.end(), std::begin(kGaussianRows), std::end(kGaussianRows));
  for (int32_t profile : {0, 1, 2, 3, 7}) {
    const std::vector<Row> table = profile == 3 ? gaussianRows : std::vector<Row>(std::begin(kRows), std::end(kRows));
    for (const Row& r : table) {
      const SpectralSettings s = settings(profile, r.bandwidth, r.scale, r.harmonic, r.slope);
      const std::vector<float> reference = spectrumOf(s, Method::everyBin);
      const auto label = ::testing::Message() << "profile " << profile << " bandwidth " << r.bandwidth << " scale "
                                              << r.scale << " harmonic " << r.harmonic << " slope " << r.slope;
      ASSERT_TRUE(allFinite(reference)) << label;
      if (std::any_of(reference.begin(), reference.end(), [](float x) { return x != 0.0f; })) ++nonZeroRows;
      ++rows;
      for (int width : {2, 1, 0}) {
        if (profile != 3 && width != 2) continue;  // only the Gaussian has vector kernels
        std::vector<float> banded;
        {
          const lanes::WidthLimit limit(width);
          banded = spectrumOf(s, Method::banded);
        }
        int mismatches = 0, firstMismatch = -1;
        for (int k = 0; k < kSpectrum; ++k) {
          if (std::memcmp(&banded[k], &reference[k], sizeof(float)) != 0) {
            if (firstMismatch < 0) firstMismatch = k;
            ++mismatches;
          }
        }
        EXPECT_EQ(mismatches, 0) << label << ", vector width " << width << ", first bin " << firstMismatch;
      }
    }
  }
  // A side-band profile can miss the spectrum altogether; nearly every row has sound.
  EXPECT_GE(nonZeroRows, rows - 2);
}

// Phases, transform and normalisation written out plainly: phase k from the table
// entry k places after the read position, the transform in natural order.
std::vector<float> directWaveform(const std::vector<float>& spectrum, uint32_t start) {
  std::vector<double> re(kSpectrum), im(kSpectrum);
  for (uint32_t k = 0; k < kSpectrum; ++k) {
    const double phase = phases().table[(start + k) % kSpectrum];
    re[k] = spectrum[k] * static_cast<float>(std::cos(phase));
    im[k] = spectrum[k] * static_cast<float>(std::sin(phase));
  }
  Fft(kSpectrum).transform(re.data(), im.data());
  std::vector<float> table(kTable, 0.0f);
  float peak = 0.0f;
  for (int n = 0; n < kSpectrum; ++n) {
    table[n] = static_cast<float>(re[n]);
    peak = std::max(peak, std::fabs(table[n]));
  }
  const float factor = 1.0f / (std::max(peak, 0.00001f) * 1.4142f);
  for (float& v : table) v = v * factor;
  return table;
}

// With each vector width the processor has (the phase rotations', the transform's and
// the normalisation's wider paths against the plain ones; a fresh workspace for each,
// as a workspace keeps its rotations).
TEST_F(SpectralWavetableTest, WaveformEqualsDirectSynthesisBitForBit) {
  const std::vector<float> spectrum = spectrumOf(settings(3, 0.3f, 0.15f, 1.0f, 0.5f), Method::banded);
  for (uint32_t start : {0u, 40000u}) {
    const std::vector<float> expected = directWaveform(spectrum, start);
    for (int width : {lanes::kWidest, lanes::kWide, lanes::kPlain}) {
      const lanes::WidthLimit limit(width);
      SpectralWorkspace workspace;
      phases().readPosition = start;
      std::vector<float> table(kTable, -1.0f);
      SpectralWavetable::renderWaveform(spectrum.data(), table.data(), phases().source(), workspace);
      EXPECT_EQ(phases().readPosition, start);
      EXPECT_EQ(std::memcmp(table.data(), expected.data(), kTable * sizeof(float)), 0)
          << "read position " << start << ", vector width " << width;
    }
  }
}

TEST(SpectralWavetable, HarmonicCountIsCappedAtTheSampleRateLimit) {
  EXPECT_EQ(SpectralWavetable::harmonicCount(0.0f, 44100), 16);
  EXPECT_EQ(SpectralWavetable::harmonicCount(1.0f, 44100), 271);
  EXPECT_EQ(SpectralWavetable::harmonicCount(10.0f, 44100), 488);
  EXPECT_EQ(SpectralWavetable::harmonicCount(-1.0f, 44100), 1);  // below range: no harmonics
}

TEST(SpectralWavetable, AmplitudeStaysFiniteForSlopesAboveOne) {
  EXPECT_EQ(SpectralWavetable::amplitude(1, 0.0f), 0.5f);
  EXPECT_EQ(SpectralWavetable::amplitude(2, 1.0f), 2.0f);
  EXPECT_EQ(SpectralWavetable::amplitude(1, 2.0f), 0.0f);   // zero denominator
  EXPECT_EQ(SpectralWavetable::amplitude(2, 1.5f), 0.0f);   // zero denominator
  EXPECT_EQ(SpectralWavetable::amplitude(3, 2.0f), -0.5f);  // negative denominator
  EXPECT_EQ(SpectralWavetable::amplitude(3, NAN), 0.0f);
}

TEST_F(SpectralWavetableTest, SettingsAreACacheKeyAndPlaybackNeverBuilds) {
  SpectralWavetable w(phases().source());
  EXPECT_EQ(w.table(), nullptr);
  w.build();  // nothing recorded yet: nothing to do
  EXPECT_EQ(w.table(), nullptr);

  w.updateSettings(0.3f, 0.1f, 0.5f, 1.0f, 2, 44100);
  const float* table = w.table();
  ASSERT_NE(table, nullptr);
  EXPECT_TRUE(w.stale());
  EXPECT_TRUE(std::all_of(table, table + kTable, [](float x) { return x == 0.0f; }));
  w.build();
  EXPECT_FALSE(w.stale());
  const std::vector<float> built(table, table + kTable);

  // The same settings (the sample rate is not part of the key) change nothing.
  w.updateSettings(0.3f, 0.1f, 0.5f, 1.0f, 2, 48000);
  EXPECT_FALSE(w.stale());
  EXPECT_EQ(w.table(), table);

  // Per-block updates during playback allocate nothing, changed or not.
  const long allocationsBefore = allocation_counter::count();
  for (int block = 0; block < 8; ++block) w.updateSettings(0.3f + 0.01f * (block & 1), 0.1f, 0.5f, 1.0f, 2, 44100);
  if (allocation_counter::available()) {
    EXPECT_EQ(allocation_counter::count(), allocationsBefore);
  }
  EXPECT_EQ(w.table(), table);

  // Each changed setting only marks the table stale; its contents stay.
  const SpectralSettings changed[] = {settings(2, 0.31f, 0.1f, 1.0f, 0.5f), settings(2, 0.3f, 0.2f, 1.0f, 0.5f),
                                      settings(2, 0.3f, 0.1f, 1.0f, 0.6f), settings(2, 0.3f, 0.1f, 2.0f, 0.5f),
                                      settings(3, 0.3f, 0.1f, 1.0f, 0.5f)};
  for (const SpectralSettings& s : changed) {
    w.updateSettings(0.3f, 0.1f, 0.5f, 1.0f, 2, 44100);
    w.build();
    ASSERT_FALSE(w.stale());
    w.updateSettings(s.bandwidth, s.bandwidthScale, s.slope, s.harmonic, s.profileType, s.sampleRate);
    EXPECT_TRUE(w.stale());
    EXPECT_EQ(w.table(), table);
    EXPECT_EQ(std::memcmp(table, built.data(), kTable * sizeof(float)), 0);
  }
}

TEST_F(SpectralWavetableTest, IdenticalSettingsGiveIdenticalTablesAndKeepThePhasePosition) {
  phases().readPosition = 12345;
  SpectralWavetable a(phases().source()), b(phases().source());
  a.updateSettings(0.2f, 0.05f, 0.0f, 1.0f, 3, 44100);
  b.updateSettings(0.2f, 0.05f, 0.0f, 1.0f, 3, 44100);
  a.build();
  EXPECT_EQ(phases().readPosition, 12345u);
  b.build();
  EXPECT_EQ(std::memcmp(a.table(), b.table(), kTable * sizeof(float)), 0);
}

// Twins share one table, which is never written while shared: whichever of an owner
// and two readers is rebuilt with other settings, handed a table built elsewhere or
// destroyed, the other two keep reading the same table with the same contents, and a
// table handed back for reuse is one that no one reads (it is scribbled over here).
TEST_F(SpectralWavetableTest, TwinsShareOneTableThatOutlivesAnyOfThem) {
  const SpectralSettings x = settings(3, 0.2f, 0.05f, 1.0f, 0.0f), y = settings(0, 0.3f, 0.1f, 1.0f, 0.5f);
  const std::vector<float> xTable = waveformOf(x), yTable = waveformOf(y);
  enum class Action { rebuild, exchange, destroy };
  for (Action action : {Action::rebuild, Action::exchange, Action::destroy}) {
    for (int changed = 0; changed < 3; ++changed) {
      SCOPED_TRACE(testing::Message() << "action " << static_cast<int>(action) << ", twin " << changed);
      std::unique_ptr<SpectralWavetable> twins[3];
      for (auto& t : twins) {
        t = std::make_unique<SpectralWavetable>(phases().source());
        t->updateSettings(x.bandwidth, x.bandwidthScale, x.slope, x.harmonic, x.profileType, x.sampleRate);
      }
      twins[0]->build();
      EXPECT_FALSE(twins[0]->shareBuiltTwin(*twins[0]));
      ASSERT_TRUE(twins[1]->shareBuiltTwin(*twins[0]));
      ASSERT_TRUE(twins[2]->shareBuiltTwin(*twins[1]));  // a reader's twin: the same table
      EXPECT_FALSE(twins[1]->shareBuiltTwin(*twins[0]));  // not stale: nothing to do
      const float* shared = twins[0]->table();
      for (auto& t : twins) ASSERT_EQ(t->table(), shared);

      SpectralWavetable& w = *twins[changed];
      float* returned = nullptr;
      switch (action) {
        case Action::rebuild:
          w.updateSettings(y.bandwidth, y.bandwidthScale, y.slope, y.harmonic, y.profileType, y.sampleRate);
          w.build();
          EXPECT_EQ(std::memcmp(w.table(), yTable.data(), kTable * sizeof(float)), 0);
          break;
        case Action::exchange:
        {
          float* const built = static_cast<float*>(allocate(kTable * sizeof(float)));  // the table's from now on
          std::copy(yTable.begin(), yTable.end(), built);
          returned = w.exchangeTable(built, y);
          EXPECT_EQ(w.table(), built);
          ASSERT_NE(returned, nullptr);
          std::fill(returned, returned + kTable, -2.0f);  // reusable: no one reads it
          break;
        }
        case Action::destroy:
          twins[changed].reset();
          break;
      }
      for (int i = 0; i < 3; ++i) {
        if (i == changed) continue;
        EXPECT_EQ(twins[i]->table(), shared) << i;
        EXPECT_EQ(std::memcmp(twins[i]->table(), xTable.data(), kTable * sizeof(float)), 0) << i;
      }
      // The others still share, and can pass the table on again when destroyed in turn.
      for (int i = 0; i < 3; ++i) twins[i].reset();
      release(returned);
    }
  }
}

TEST_F(SpectralWavetableTest, PeakIsNormalisedAndUpperHalfIsZero) {
  for (int32_t profile : {0, 1, 2, 3}) {
    const std::vector<float> table = waveformOf(settings(profile, 0.2f, 0.1f, 1.0f, 0.0f));
    float peak = 0.0f;
    for (int n = 0; n < kSpectrum; ++n) peak = std::max(peak, std::fabs(table[n]));
    EXPECT_NEAR(peak, 1.0f / 1.4142f, 1e-6f) << "profile " << profile;
    EXPECT_TRUE(std::all_of(table.begin() + kSpectrum, table.end(), [](float x) { return x == 0.0f; }));
  }
}

// Bands narrower than the bin spacing that miss every bin: the peak floor keeps the
// normalisation finite and the table stays zero.
TEST_F(SpectralWavetableTest, EmptySpectrumGivesAZeroTable) {
  for (const SpectralSettings& s : {settings(1, 0.002f, 0.0f, 0.0f, 0.0f), settings(0, 0.0005f, 0.0f, 0.0f, 0.0f)}) {
    const std::vector<float> spectrum = spectrumOf(s, Method::everyBin);
    ASSERT_TRUE(std::all_of(spectrum.begin(), spectrum.end(), [](float x) { return x == 0.0f; }));
    const std::vector<float> table = waveformOf(s);
    EXPECT_TRUE(std::all_of(table.begin(), table.end(), [](float x) { return x == 0.0f; }));
  }
}

TEST_F(SpectralWavetableTest, SlopesAboveOneGiveFiniteTables) {
  for (float slope : {2.0f, 1.5f, 1.25f, 1.0f + 1.0f / 7.0f}) {
    for (int32_t profile : {0, 3}) {
      const std::vector<float> table = waveformOf(settings(profile, 0.3f, 0.2f, 10.0f, slope));
      EXPECT_TRUE(allFinite(table)) << "slope " << slope << " profile " << profile;
    }
  }
}

}  // namespace
