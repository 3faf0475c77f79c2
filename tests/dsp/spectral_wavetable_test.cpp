#include "dsp/spectral_wavetable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <iterator>
#include <numbers>
#include <vector>

#include "allocation_counter.h"
#include "app/song_player.h"
#include "base/lanes.h"
#include "dsp/fft.h"
#include "platform/offline/offline_platform.h"
#include "synth/instrument.h"
#include "synth/module_set.h"
#include "synth/oscillator.h"
#include "synth/shared_tables.h"
#include "synth/voice.h"

namespace {

using Method = SpectralWavetable::Method;
constexpr int kSpectrum = SpectralWavetable::kSpectrumSize;
constexpr int kTable = SpectralWavetable::kTableSize;

class SpectralWavetableTest : public ::testing::Test {
 protected:
  void SetUp() override { buildRandomPhaseTable(); }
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
  SpectralWavetable::buildWaveform(s, table.data(), Method::banded, workspace);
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
    const double phase = randomPhaseTable[(start + k) % kRandomPhaseTableSize];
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

TEST_F(SpectralWavetableTest, WaveformEqualsDirectSynthesisBitForBit) {
  const std::vector<float> spectrum = spectrumOf(settings(3, 0.3f, 0.15f, 1.0f, 0.5f), Method::banded);
  SpectralWorkspace workspace;
  for (uint32_t start : {0u, 40000u}) {
    randomPhaseReadPosition = start;
    std::vector<float> table(kTable, -1.0f);
    SpectralWavetable::renderWaveform(spectrum.data(), table.data(), workspace);
    EXPECT_EQ(randomPhaseReadPosition, start);
    EXPECT_EQ(std::memcmp(table.data(), directWaveform(spectrum, start).data(), kTable * sizeof(float)), 0)
        << "read position " << start;
  }
  randomPhaseReadPosition = 0;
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
  SpectralWavetable w;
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
  randomPhaseReadPosition = 12345;
  SpectralWavetable a, b;
  a.updateSettings(0.2f, 0.05f, 0.0f, 1.0f, 3, 44100);
  b.updateSettings(0.2f, 0.05f, 0.0f, 1.0f, 3, 44100);
  a.build();
  EXPECT_EQ(randomPhaseReadPosition, 12345u);
  b.build();
  EXPECT_EQ(std::memcmp(a.table(), b.table(), kTable * sizeof(float)), 0);
  randomPhaseReadPosition = 0;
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

// Waveform 6 reads the table as a 65536-entry loop, 128 x frequency / 44100 entries
// per sample, so a table whose fundamental lies at bin 255.3 sounds at
// 128 x 255.3 / 65536 of the oscillator frequency. Rendered here with a wide flat
// band around each harmonic (bins 207..304 for the fundamental) at a frequency that
// steps one entry per sample; the power-weighted mean frequency of the fundamental's
// band is measured from the rendered signal.
TEST_F(SpectralWavetableTest, WaveformSixSoundsAtTheTablesFundamental) {
  buildSqrtTable();
  buildSineTable();
  ModuleSet moduleSet;
  ParameterBlock& parameters = moduleSet.parameters;
  parameters.setValue(18, 6.0f);  // spectral waveform
  parameters.setValue(26, 1.0f);  // level
  parameters.setValue(32, 0.0f);  // octave
  parameters.setValue(33, 0.0f);  // semitone
  parameters.setValue(34, 0.0f);  // fine tunes
  parameters.setValue(35, 0.0f);
  parameters.setValue(20, 0.5f);   // bandwidth
  parameters.setValue(21, 0.0f);   // slope
  parameters.setValue(24, 0.0f);   // 16 harmonics
  parameters.setValue(249, 2.0f);  // wide flat profile
  parameters.setValue(252, 0.0f);  // bandwidth scale
  Oscillator& osc = moduleSet.oscillators[0];
  osc.spectral.updateSettings(parameters.getValue(20), parameters.getValue(252), parameters.getValue(21),
                              parameters.getValue(24), parameters.getInt(249), 44100);
  osc.spectral.build();

  Voice voice;
  voice.gate = 1;
  voice.level = 1.0f;
  voice.frequency = 44100.0f / 128.0f;  // one table entry per sample
  OscillatorState state{};
  state.leftLevel = 1.0f;
  constexpr int kLength = 65536;  // one loop of the table
  std::vector<float> signal(kLength, 0.0f);
  for (int block = 0; block < kLength / 256; ++block) {
    osc.preparePass(state, voice, Channel::left, 0.0f, 0.0f);
    ASSERT_TRUE(osc.renderPass(state, signal.data() + 256 * block, 44100));
    Oscillator::finishPass(state, Channel::left);
  }
  ASSERT_FALSE(osc.spectral.stale());  // the render read the built table

  // Power at every whole number of cycles per loop from 150 to 360, which holds the
  // fundamental's band and nothing of the second harmonic's (412..609).
  double weighted = 0.0, total = 0.0;
  for (int k = 150; k <= 360; ++k) {
    std::complex<double> sum = 0.0;
    for (int n = 0; n < kLength; ++n) {
      const double angle = 2.0 * std::numbers::pi * ((static_cast<int64_t>(k) * n) % kLength) / kLength;
      sum += static_cast<double>(signal[n]) * std::complex<double>(std::cos(angle), -std::sin(angle));
    }
    weighted += k * std::norm(sum);
    total += std::norm(sum);
  }
  ASSERT_GT(total, 0.0);
  const double cyclesPerLoop = weighted / total;
  const double measuredHz = cyclesPerLoop * 44100.0 / kLength;
  const double expectedHz = 128.0 * 255.3 / 65536.0 * voice.frequency;
  EXPECT_NEAR(measuredHz / expectedHz, 1.0, 0.004);  // within one bin of 255.3
}

// The start-up pass builds exactly the oscillators whose waveform is 6, each from its
// own parameters (distinct values, so any swapped argument changes the table; a twin
// of an earlier oscillator gets a copy of its table), and leaves the phase read
// position where it was.
TEST_F(SpectralWavetableTest, StartupPassBuildsEverySpectralOscillatorFromItsParameters) {
  // Never destroyed, as in the program; static so that it stays reachable.
  static SongPlayer* const player = new SongPlayer(offlinePlatform());
  struct Spectral {
    int instrument, oscillator;
    float bandwidth, scale, slope, harmonic, profile;
  };
  const Spectral spectral[] = {{2, 1, 0.3f, 0.05f, 0.4f, 0.5f, 3.0f},
                               {7, 0, 0.1f, 0.2f, 1.5f, 1.0f, 1.0f},
                               {9, 2, 0.3f, 0.05f, 0.4f, 0.5f, 3.0f},  // a twin of the first
                               {15, 2, 0.45f, 0.0f, 0.0f, 0.2f, 2.0f}};
  for (const Spectral& o : spectral) {
    ParameterBlock& p = player->instruments[o.instrument]->parameters();
    const int j = o.oscillator;
    p.setValue(18 + 23 * j, 6.0f);
    p.setValue(20 + 23 * j, o.bandwidth);
    p.setValue(21 + 23 * j, o.slope);
    p.setValue(24 + 23 * j, o.harmonic);
    p.setValue(249 + j, o.profile);
    p.setValue(252 + j, o.scale);
  }
  player->instruments[4]->parameters().setValue(18, 5.0f);  // a triangle: no table
  player->buildSpectralTables();
  EXPECT_EQ(randomPhaseReadPosition, 0u);

  int built = 0;
  for (int i = 0; i < SongPlayer::kInstrumentCount; ++i) {
    for (int j = 0; j < 3; ++j) {
      const SpectralWavetable& table = player->instruments[i]->moduleSets[0]->oscillators[j].spectral;
      const Spectral* o = nullptr;
      for (const Spectral& candidate : spectral)
        if (candidate.instrument == i && candidate.oscillator == j) o = &candidate;
      if (o == nullptr) {
        EXPECT_EQ(table.table(), nullptr) << i << ' ' << j;
        continue;
      }
      ASSERT_NE(table.table(), nullptr);
      EXPECT_FALSE(table.stale());
      const ParameterBlock& p = player->instruments[i]->parameters();
      const std::vector<float> expected =
          waveformOf({p.getValue(20 + 23 * j), p.getValue(21 + 23 * j), p.getValue(24 + 23 * j), p.getValue(252 + j),
                      p.getInt(249 + j), 44100});
      EXPECT_EQ(std::memcmp(table.table(), expected.data(), kTable * sizeof(float)), 0) << i << ' ' << j;
      ++built;
    }
  }
  EXPECT_EQ(built, 4);
}

}  // namespace
