#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "app/song_player.h"
#include "dsp/spectral_wavetable.h"
#include "platform/offline/offline_platform.h"
#include "synth/instrument.h"
#include "synth/module_set.h"
#include "synth/shared_tables.h"

namespace {

constexpr int kTable = SpectralWavetable::kTableSize;

// The table a build gives for these settings, with the synthesizer's random phases.
std::vector<float> waveformOf(const SpectralSettings& s) {
  std::vector<float> table(kTable, -1.0f);
  SpectralWorkspace workspace;
  SpectralWavetable::buildWaveform(s, table.data(), SpectralWavetable::Method::banded, randomPhases(), workspace);
  return table;
}

// The start-up pass builds exactly the oscillators whose waveform is 6, each from its
// own parameters (distinct values, so any swapped argument changes the table; a twin
// of an earlier oscillator shares its table), and leaves the phase read
// position where it was.
TEST(SpectralStartup, BuildsEverySpectralOscillatorFromItsParameters) {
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
  EXPECT_EQ(player->instruments[9]->moduleSets[0]->oscillators[2].spectral.table(),
            player->instruments[2]->moduleSets[0]->oscillators[1].spectral.table());
}

}  // namespace
