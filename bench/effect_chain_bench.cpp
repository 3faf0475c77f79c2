// One instrument's effect chain with all five effects on, on a noise block, reported
// as multiples of real time (seconds of audio per second of computing).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/lanes.h"
#include "dsp/effect_chain.h"
#include "dsp/effect_state.h"
#include "synth/module_set.h"
#include "synth/unit_settings.h"

namespace {

// Each timed iteration processes one block of this many stereo frames. The realtime counter also
// counts each iteration as 256 / 44100 s, about 5.8 ms of audio.
constexpr int kFrames = 256;
// Passed to runEffectChain and used to convert frames into seconds for the realtime counter.
constexpr int kSampleRate = 44100;

using Settings = std::vector<std::pair<int, float>>;

// Each effect on with settings that make it work at full cost.
const Settings kFlanger = {{244, 1}, {245, 0.004f}, {246, 0.9f}, {247, 0.6f}, {248, 0.6f}, {258, 1}};
const Settings kPhaser = {{211, 1}, {213, 2.0f}, {214, 0.5f}};
const Settings kDistortionTanh = {{215, 1}, {216, 0.3f}, {217, 0.4f}, {218, 0.6f}, {219, 1.0f}};
// Differs from kDistortionTanh only at index 216 (0.9 against 0.3), so the two benchmarks time the
// same chain with that one value changed.
const Settings kDistortionTable = {{215, 1}, {216, 0.9f}, {217, 0.4f}, {218, 0.6f}, {219, 1.0f}};
// Resolution 0: exponent 1, a table whose entries are computed rather than read.
const Settings kDistortionLinear = {{215, 1}, {216, 1.0f}, {217, 0.4f}, {218, 0.0f}, {219, 1.0f}};
const Settings kDelay = {{220, 1}, {221, 300}, {222, 450}, {223, 0.5f}};
const Settings kReverb = {{224, 1}, {225, 0.7f}, {226, 0.3f}, {227, 0.3f}, {228, 0.4f}, {229, 0.8f}};

// All settings are written once, before timing, in list order, so a later list would override an
// index an earlier one set. One EffectState serves every iteration, so each block continues from
// what the previous block left in it.
void runChain(benchmark::State& bench, const std::vector<const Settings*>& effects) {
  auto modules = std::make_unique<ModuleSet>();
  auto state = std::make_unique<EffectState>();
  for (const Settings* settings : effects) {
    for (const auto& [index, value] : *settings) modules->parameters.setValue(index, value);
  }
  // Left channel in the first kFrames samples, right in the second.
  std::vector<float> input(2 * kFrames);
  uint32_t seed = 1;
  for (float& v : input) {
    // A 32-bit linear congruential step with a fixed seed, so every run gets the same noise. Seed
    // 1 gives 1015568748, whose top 24 bits (3967065) scale to about 0.2365, so v is about
    // -0.2636.
    seed = seed * 1664525u + 1013904223u;
    // The top 24 bits times 2^-24 give [0, 1), and subtracting 0.5 gives [-0.5, 0.5).
    v = static_cast<float>(seed >> 8) * (1.0f / 16777216.0f) - 0.5f;
  }
  alignas(16) float left[kFrames], right[kFrames];
  for (auto _ : bench) {
    // The chain works in place, so the buffers are refilled each time. Without this, each pass
    // would run on the previous pass's output instead of the same noise.
    for (int n = 0; n < kFrames; ++n) left[n] = input[n], right[n] = input[kFrames + n];
    // effectUnits and effectChainSettings are called inside the timed loop, so their cost is part
    // of the measurement.
    runEffectChain(effectUnits(*modules), *state, StereoBuffer{left, right}, effectChainSettings(modules->parameters),
                   kSampleRate);
    benchmark::DoNotOptimize(left);
    benchmark::DoNotOptimize(right);
  }
  // Seconds of audio processed, divided by elapsed time through kIsRate. For example, 100000
  // iterations give about 580.5 s of audio; at 2 s of run time that reports about 290.
  bench.counters["realtime"] = benchmark::Counter(static_cast<double>(bench.iterations()) * kFrames / kSampleRate,
                                                  benchmark::Counter::kIsRate);
}

void AllFiveTanh(benchmark::State& s) {
  runChain(s, {&kFlanger, &kPhaser, &kDistortionTanh, &kDelay, &kReverb});
}
void AllFiveTable(benchmark::State& s) {
  runChain(s, {&kFlanger, &kPhaser, &kDistortionTable, &kDelay, &kReverb});
}
void FlangerOnly(benchmark::State& s) { runChain(s, {&kFlanger}); }
void PhaserOnly(benchmark::State& s) { runChain(s, {&kPhaser}); }
void DistortionTanhOnly(benchmark::State& s) { runChain(s, {&kDistortionTanh}); }
void DistortionTableOnly(benchmark::State& s) { runChain(s, {&kDistortionTable}); }
void DistortionLinearOnly(benchmark::State& s) { runChain(s, {&kDistortionLinear}); }
void DelayOnly(benchmark::State& s) { runChain(s, {&kDelay}); }
void ReverbOnly(benchmark::State& s) { runChain(s, {&kReverb}); }
// The reverb at each width the processor has (0 four lanes, 1 AVX2 at eight lanes, 2 AVX-512 at sixteen).
void ReverbAtWidth(benchmark::State& s) {
  // The range values come from the DenseRange below; a width above what the processor reports is
  // skipped, not run.
  if (lanes::processorWidth() < s.range(0)) {
    s.SkipWithError("the processor lacks this width");
    return;
  }
  // The limit lives until the function returns, so it covers the whole runChain call.
  const lanes::WidthLimit limit(static_cast<int>(s.range(0)));
  runChain(s, {&kReverb});
}

BENCHMARK(AllFiveTanh);
BENCHMARK(AllFiveTable);
BENCHMARK(FlangerOnly);
BENCHMARK(PhaserOnly);
BENCHMARK(DistortionTanhOnly);
BENCHMARK(DistortionTableOnly);
BENCHMARK(DistortionLinearOnly);
BENCHMARK(DelayOnly);
BENCHMARK(ReverbOnly);
// Registers one run for each width from kPlain through kWidest, inclusive.
BENCHMARK(ReverbAtWidth)->DenseRange(lanes::kPlain, lanes::kWidest);

}  // namespace
