// The oscillator's cycle loops: passes of 256 samples in the add mode, at each lane
// width (0 four lanes, 1 AVX2, 2 AVX-512; a width the processor lacks runs its widest),
// for the waveforms the built-in song uses most and cycle lengths around its notes'
// (half of its passes have cycles of 70 to 210 samples). The phase runs on from pass to
// pass, so each pass starts its cycles at other phases, as a held note does.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "base/lanes.h"
#include "synth/shared_tables.h"
#include "synth/waveform_renderers.h"

namespace {

void cyclePasses(benchmark::State& state) {
  buildSharedTables();
  const auto waveform = static_cast<int32_t>(state.range(0));
  const auto cycle = static_cast<float>(state.range(1));
  const lanes::WidthLimit limit(static_cast<int>(state.range(2)));
  const WaveformRenderers& renderers = waveformRenderers(waveform);
  const float w = 6.2831855f / cycle * 1.0001237f;  // a step with all its bits in use
  const WaveArgument argument{3.0f, nullptr};
  alignas(64) float out[256];
  float pl = 0.1f;
  for (auto _ : state) {
    for (float& x : out) x = 0.0f;
    LevelRamp ramp{0.2f, 1e-4f};
    renderers.addCycles(pl, w, argument, 256, out, ramp, 1.0f);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(cyclePasses)
    ->Name("CyclePass")
    ->ArgNames({"waveform", "cycle", "width"})
    ->ArgsProduct({{kWaveSine, kWaveRisingSaw, kWavePulse}, {24, 70, 140, 400}, {0, 1, 2}})
    ->Unit(benchmark::kNanosecond)
    ->MinTime(0.05);

}  // namespace
