// Benchmarks of the voice path. denseChord: one instrument playing a dense held chord
// with nine unison copies of three oscillators, noise and two filters; its "realtime"
// counter is seconds of audio rendered per second of wall time, the multiple of real
// time. sawSegments and biquads: the oscillator sample loops and the voice filters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "dsp/voice_filter.h"
#include "synth/instrument.h"
#include "synth/waveform_renderers.h"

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

// One 256-sample pass of a rising saw cut into segments of range(0) samples (the cycle
// length), with a level ramp, as the oscillators render it.
void sawSegments(benchmark::State& state) {
  const auto length = static_cast<int32_t>(state.range(0));
  const float w = 6.2831855f / static_cast<float>(length);
  std::vector<float> out(256, 0.0f);
  for (auto _ : state) {
    LevelRamp ramp{0.3f, 1e-4f};
    float phase = 0.001f;
    for (int32_t position = 0; position < 256; position += length) {
      const int32_t count = std::min(length, 256 - position);
      renderSegment(kWaveRisingSaw, phase, w, {}, count, out.data() + position, false, ramp, 1.0f);
      phase = phase - 6.2831855f;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 256);
}

// One 256-frame block through a serial pair of voice biquads, and through one.
void biquads(benchmark::State& state) {
  BiquadSection first{}, second{};
  first.b0 = 0.02f, first.b1 = 0.04f, first.b2 = 0.02f, first.a1 = -1.6f, first.a2 = 0.68f;
  second.b0 = 0.1f, second.b2 = -0.1f, second.a1 = -1.7f, second.a2 = 0.8f;
  std::vector<float> left(256), right(256);
  for (auto _ : state) {
    for (int n = 0; n < 256; ++n) left[n] = right[n] = std::sin(0.05f * static_cast<float>(n));
    const StereoBuffer block{left.data(), right.data()};
    if (state.range(0) == 2)
      processBlockPair(first, second, block, block, 0.0f);
    else
      first.processBlock(block, block, 0.0f);
    benchmark::DoNotOptimize(left.data());
  }
}

// One 256-frame block of 1..4 voices through a serial pair of biquads each: one voice
// at a time (arguments {voices, 0}) or side by side in lanes ({voices, 1}).
void biquadVoices(benchmark::State& state) {
  const int voices = static_cast<int>(state.range(0));
  const bool lanes = state.range(1) != 0;
  BiquadSection sections[4][2] = {};
  BiquadSection* pointers[4][4] = {};
  std::vector<float> data(8 * 256);
  StereoBuffer blocks[4];
  for (int v = 0; v < 4; ++v) {
    BiquadSection& first = sections[v][0];
    BiquadSection& second = sections[v][1];
    first.b0 = 0.02f, first.b1 = 0.04f, first.b2 = 0.02f, first.a1 = -1.6f, first.a2 = 0.68f;
    second.b0 = 0.1f, second.b2 = -0.1f, second.a1 = -1.7f, second.a2 = 0.8f;
    pointers[v][0] = &first, pointers[v][1] = &second;
    blocks[v] = {data.data() + 512 * v, data.data() + 512 * v + 256};
  }
  for (int n = 0; n < 256; ++n) data[n] = std::sin(0.05f * static_cast<float>(n));
  for (auto _ : state) {
    for (int c = 1; c < 8; ++c) std::copy(data.begin(), data.begin() + 256, data.begin() + 256 * c);
    if (lanes && voices > 1) {
      processVoiceLanes(pointers, blocks, voices, 2, false);
    } else {
      for (int v = 0; v < voices; ++v) processBlockPair(sections[v][0], sections[v][1], blocks[v], blocks[v], 0.0f);
    }
    benchmark::DoNotOptimize(data.data());
  }
}

}  // namespace

BENCHMARK(biquadVoices)->ArgsProduct({{1, 2, 3, 4}, {0, 1}});
BENCHMARK(denseChord)->Arg(1)->Arg(8)->Arg(16);
BENCHMARK(sawSegments)->Arg(24)->Arg(64)->Arg(256);
BENCHMARK(biquads)->Arg(1)->Arg(2);
