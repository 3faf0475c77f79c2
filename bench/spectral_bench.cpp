// Spectral wavetable builds, banded against every-bin accumulation, and the
// program's start-up up to its first rendered block.
//
// Build/<profile>/<bandwidth x 100>/<scale x 100>/<harmonic>: one whole table (spectrum, phases, FFT,
// normalisation) with the banded spectrum; the counters give the every-bin build's
// CPU time (measured once) and the ratio of CPU times. Spectrum/...: the spectrum
// step alone, where the two methods differ. Transform: the FFT alone; Waveform:
// phases, FFT and normalisation of a fixed spectrum (the part every build shares).
#include <benchmark/benchmark.h>

#include <ctime>
#include <vector>

#include "app/builtin_data.h"
#include "app/run_program.h"
#include "audio/audio_device.h"
#include "dsp/spectral_wavetable.h"
#include "platform/offline/offline_platform.h"
#include "synth/shared_tables.h"

namespace {

using Method = SpectralWavetable::Method;
// Process CPU time: the machine may be shared, and both sides of a ratio should
// count only their own work.
double cpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Start-up as the program runs it, with the built-in song and presets: player,
// decoding, presets, output, spectral tables, then the first device block. The
// first iteration also pays for the process-wide tables.
void startupToFirstBlock(benchmark::State& state) {
  setOfflineSink(nullptr);
  for (auto _ : state) {
    SongPlayer* player = createPlayer(offlinePlatform());
    loadAndOpen(*player, builtinSongImage, builtinPresetTable);
    benchmark::DoNotOptimize(player->device->renderBlock());
    // The player is never destroyed, as in the program.
  }
}
BENCHMARK(startupToFirstBlock)->Unit(benchmark::kMillisecond)->Iterations(1)->Name("StartupFirstInProcess");
BENCHMARK(startupToFirstBlock)->Unit(benchmark::kMillisecond)->Iterations(4)->Name("Startup");

SpectralSettings settingsOf(const benchmark::State& state) {
  SpectralSettings s;
  s.profileType = static_cast<int32_t>(state.range(0));
  s.bandwidth = static_cast<float>(state.range(1)) * 0.01f;
  s.bandwidthScale = static_cast<float>(state.range(2)) * 0.01f;
  s.harmonic = static_cast<float>(state.range(3));
  s.slope = 0.0f;
  s.sampleRate = 44100;
  return s;
}

template <typename Step>
void compare(benchmark::State& state, Step step) {
  buildSharedTables();
  const SpectralSettings s = settingsOf(state);
  step(s, Method::banded);  // warm caches and the process-wide phase and FFT tables
  const double bandedStart = cpuSeconds();
  for (auto _ : state) step(s, Method::banded);
  const double banded = (cpuSeconds() - bandedStart) / static_cast<double>(state.iterations());
  const double everyBinStart = cpuSeconds();
  step(s, Method::everyBin);
  const double everyBin = cpuSeconds() - everyBinStart;
  state.counters["everyBin_ms"] = everyBin * 1e3;
  state.counters["ratio"] = everyBin / banded;
}

void build(benchmark::State& state) {
  std::vector<float> table(SpectralWavetable::kTableSize);
  SpectralWorkspace workspace;
  compare(state, [&](const SpectralSettings& s, Method m) {
    SpectralWavetable::buildWaveform(s, table.data(), m, randomPhases(), workspace);
  });
}

void spectrum(benchmark::State& state) {
  std::vector<float> bins(SpectralWavetable::kSpectrumSize);
  compare(state, [&](const SpectralSettings& s, Method m) { SpectralWavetable::computeSpectrum(s, bins.data(), m); });
}

// Typical settings: each profile, bandwidth 0.2, scales 0 to 0.3, harmonic values 1
// and 10; then the widest case: bandwidth 0.5, scale 1.
void typicalAndWidest(benchmark::internal::Benchmark* b) {
  for (int profile = 0; profile <= 3; ++profile) {
    for (int scale : {0, 10, 20, 30})
      for (int harmonic : {1, 10}) b->Args({profile, 20, scale, harmonic});
    b->Args({profile, 50, 100, 10});
  }
  b->ArgNames({"profile", "bw", "scale", "harmonic"})->Unit(benchmark::kMillisecond)->MinTime(0.2);
}

BENCHMARK(build)->Apply(typicalAndWidest)->Name("Build");
BENCHMARK(spectrum)->Apply(typicalAndWidest)->Name("Spectrum");

}  // namespace

namespace {

// The transform alone, and phases + transform + normalisation of a fixed spectrum.
void transform(benchmark::State& state) {
  const Fft fft(SpectralWavetable::kSpectrumSize);
  std::vector<double> re(SpectralWavetable::kSpectrumSize), im(SpectralWavetable::kSpectrumSize);
  for (int k = 0; k < SpectralWavetable::kSpectrumSize; ++k) re[k] = im[k] = 1.0 / (k + 1);
  for (auto _ : state) {
    fft.transformBitReversed(re.data(), im.data());
    benchmark::DoNotOptimize(re.data());
  }
}
BENCHMARK(transform)->Name("Transform")->Unit(benchmark::kMillisecond)->MinTime(0.2);

void waveform(benchmark::State& state) {
  buildSharedTables();
  std::vector<float> spectrum(SpectralWavetable::kSpectrumSize, 0.5f);
  std::vector<float> table(SpectralWavetable::kTableSize);
  SpectralWorkspace workspace;
  for (auto _ : state) SpectralWavetable::renderWaveform(spectrum.data(), table.data(), randomPhases(), workspace);
}
BENCHMARK(waveform)->Name("Waveform")->Unit(benchmark::kMillisecond)->MinTime(0.2);

}  // namespace
