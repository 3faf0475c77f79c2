// The oscillator's cycle loops: passes of 256 samples in the add mode, at each lane
// width (0 four lanes, 1 AVX2, 2 AVX-512; a width the processor lacks runs its widest),
// for the waveforms the built-in song uses most and cycle lengths around its notes'
// (half of its passes have cycles of 70 to 210 samples). The phase runs on from pass to
// pass, so each pass starts its cycles at other phases, as a held note does. The pair
// loop renders both channels of a stereo pass that share everything but their levels;
// the twin loop both channels of one whose phases and steps differ. The modulated passes
// (mode 2) take both channels in one loop or one after the other.
#include <benchmark/benchmark.h>

#include <cmath>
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

// Both channels of a stereo pass that share their phase, step and drive, their levels
// apart: shared 1 through the pair renderer, shared 0 as two passes of the cycle loop.
void pairPasses(benchmark::State& state) {
  buildSharedTables();
  const auto waveform = static_cast<int32_t>(state.range(0));
  const auto cycle = static_cast<float>(state.range(1));
  const lanes::WidthLimit limit(static_cast<int>(state.range(2)));
  const bool shared = state.range(3) != 0;
  const WaveformRenderers& renderers = waveformRenderers(waveform);
#if !WAVE_LANES_WIDE
  if (shared) {
    state.SkipWithError("this build renders one channel at a time");
    return;
  }
#endif
  const float w = 6.2831855f / cycle * 1.0001237f;
  const WaveArgument argument{3.0f, nullptr};
  alignas(64) float left[256], right[256];
  float pl = 0.1f;
  for (auto _ : state) {
    for (float& x : left) x = 0.0f;
    for (float& x : right) x = 0.0f;
    LevelRamp leftRamp{0.2f, 1e-4f}, rightRamp{0.3f, -1e-4f};
    if (shared) {
#if WAVE_LANES_WIDE
      renderers.addPairCycles(pl, w, argument, 256, left, right, leftRamp, rightRamp, 1.0f);
#endif
    } else {
      float leftPl = pl, rightPl = pl;
      renderers.addCycles(leftPl, w, argument, 256, left, leftRamp, 1.0f);
      renderers.addCycles(rightPl, w, argument, 256, right, rightRamp, 1.0f);
    }
    pl = pl + 0.37f;  // each pass from another point of the cycle
    if (pl >= 6.2831855f) pl = pl - 6.2831855f;
    benchmark::DoNotOptimize(left);
    benchmark::DoNotOptimize(right);
  }
}
BENCHMARK(pairPasses)
    ->Name("PairPass")
    ->ArgNames({"waveform", "cycle", "width", "shared"})
    ->ArgsProduct({{kWaveSine, kWaveRisingSaw, kWavePulse}, {24, 70, 140, 400}, {1, 2}, {0, 1}})
    ->Unit(benchmark::kNanosecond)
    ->MinTime(0.05);

// Both channels of a stereo pass with phases and steps of their own (a detuned pair):
// together 1 through the twin renderer, together 0 as two passes of the cycle loop.
void twinPasses(benchmark::State& state) {
  buildSharedTables();
  const auto waveform = static_cast<int32_t>(state.range(0));
  const auto cycle = static_cast<float>(state.range(1));
  const lanes::WidthLimit limit(static_cast<int>(state.range(2)));
  const bool together = state.range(3) != 0;
  const WaveformRenderers& renderers = waveformRenderers(waveform);
#if !WAVE_LANES_WIDE
  if (together) {
    state.SkipWithError("this build renders one channel at a time");
    return;
  }
#endif
  const float leftW = 6.2831855f / cycle * 1.0001237f;
  const float rightW = leftW * 1.0037f;
  const WaveArgument argument{3.0f, nullptr};
  alignas(64) float left[256], right[256];
  float leftPl = 0.1f, rightPl = 2.9f;
  for (auto _ : state) {
    for (float& x : left) x = 0.0f;
    for (float& x : right) x = 0.0f;
    LevelRamp leftRamp{0.2f, 1e-4f}, rightRamp{0.3f, -1e-4f};
    if (together) {
#if WAVE_LANES_WIDE
      renderers.addTwinCycles(leftPl, leftW, argument, rightPl, rightW, argument, 256, left, right, leftRamp,
                              rightRamp, 1.0f);
#endif
    } else {
      float l = leftPl, r = rightPl;
      renderers.addCycles(l, leftW, argument, 256, left, leftRamp, 1.0f);
      renderers.addCycles(r, rightW, argument, 256, right, rightRamp, 1.0f);
    }
    leftPl = leftPl + 0.37f;  // each pass from another point of the cycle
    if (leftPl >= 6.2831855f) leftPl = leftPl - 6.2831855f;
    rightPl = rightPl + 0.41f;
    if (rightPl >= 6.2831855f) rightPl = rightPl - 6.2831855f;
    benchmark::DoNotOptimize(left);
    benchmark::DoNotOptimize(right);
  }
}
BENCHMARK(twinPasses)
    ->Name("TwinPass")
    ->ArgNames({"waveform", "cycle", "width", "together"})
    ->ArgsProduct({{kWaveSine, kWavePulse}, {24, 70, 140, 400}, {1, 2}, {0, 1}})
    ->Unit(benchmark::kNanosecond)
    ->MinTime(0.05);

// Both channels of a stereo pass in mode 2 over the content of a sine an octave down:
// together 1 through the twin renderer, together 0 as two passes of the modulated loop;
// apart 1 with phases, steps and content of their own (a detuned, panned pair), apart 0
// with both channels the same (a centred voice).
void modulatedPasses(benchmark::State& state) {
  buildSharedTables();
  const auto waveform = static_cast<int32_t>(state.range(0));
  const bool apart = state.range(1) != 0;
  const bool together = state.range(2) != 0;
  const WaveformRenderers& renderers = waveformRenderers(waveform);
#if !WAVE_LANES_WIDE
  if (together) {
    state.SkipWithError("this build renders one channel at a time");
    return;
  }
#endif
  const float leftW = 0.1604918f;
  const float rightW = apart ? leftW * 1.0037f : leftW;
  const WaveArgument argument{3.0f, nullptr};
  alignas(64) float left[256], right[256], leftContent[256], rightContent[256];
  for (int i = 0; i < 256; ++i) {
    leftContent[i] = 0.6f * std::sin(0.0802459f * static_cast<float>(i));
    rightContent[i] = apart ? 0.5f * std::sin(0.0805428f * static_cast<float>(i) + 0.3f) : leftContent[i];
  }
  float leftPhase = 0.1f, rightPhase = apart ? 2.9f : 0.1f;
  for (auto _ : state) {
    for (int i = 0; i < 256; ++i) left[i] = leftContent[i], right[i] = rightContent[i];
    LevelRamp leftRamp{0.2f, 1e-4f}, rightRamp{0.2f, 1e-4f};
    if (together) {
#if WAVE_LANES_WIDE
      renderers.twinModulated(leftPhase, leftW, argument, 0.81f, 1.0f, rightPhase, rightW, argument, 0.81f, 1.0f, 256,
                              left, right, leftRamp, rightRamp);
#endif
    } else {
      renderers.modulated(leftPhase, leftW, argument, 0.81f, 256, left, leftRamp, 1.0f);
      renderers.modulated(rightPhase, rightW, argument, 0.81f, 256, right, rightRamp, 1.0f);
    }
    benchmark::DoNotOptimize(left);
    benchmark::DoNotOptimize(right);
  }
}
BENCHMARK(modulatedPasses)
    ->Name("ModulatedPass")
    ->ArgNames({"waveform", "apart", "together"})
    ->ArgsProduct({{kWaveSine, kWaveTriangle}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kNanosecond)
    ->MinTime(0.05);

}  // namespace
