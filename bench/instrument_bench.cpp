// One instrument playing a dense held chord with nine unison copies of three
// oscillators, noise and two filters. The "realtime" counter is seconds of audio
// rendered per second of wall time: the multiple of real time.
#include <benchmark/benchmark.h>

#include "synth/instrument.h"

namespace {

void denseChord(benchmark::State& state) {
  Instrument instrument;
  ParameterBlock& p = instrument.parameters();
  p.setValue(2, 16.0f);
  p.setValue(5, 9.0f);
  p.setValue(4, 0.4f);
  p.setValue(242, 0.6f);
  const float waveforms[3] = {1.0f, 2.0f, 5.0f};  // sine, saw, triangle
  for (int j = 0; j < 3; ++j) {
    p.setValue(18 + 23 * j, waveforms[j]);
    p.setValue(26 + 23 * j, 0.3f);
    p.setValue(36 + 23 * j, 0.5f);
  }
  p.setValue(86, 2.0f);  // pink noise
  p.setValue(87, 0.05f);
  p.setValue(176, 1.0f);  // low-pass and band-pass, serial
  p.setValue(177, 60.0f);
  p.setValue(190, 1.0f);
  p.setValue(191, 30.0f);
  const int chordSize = static_cast<int>(state.range(0));
  for (int n = 0; n < chordSize; ++n) instrument.noteOn(static_cast<uint8_t>(40 + 3 * n), 100);

  float left[Instrument::kRequestFrames] = {};
  float right[Instrument::kRequestFrames] = {};
  for (auto _ : state) {
    instrument.render(StereoBuffer{left, right});
    benchmark::DoNotOptimize(left[0]);
  }
  state.counters["realtime"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * Instrument::kRequestFrames / 44100.0, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(denseChord)->Arg(1)->Arg(8)->Arg(16);
