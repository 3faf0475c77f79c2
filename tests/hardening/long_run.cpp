// long_run: plays the song round and round through the player's own start-up,
// sequencer thread and device with the offline buffer, and watches what grows.
//
//   long_run [--passes N] [--presets FILE] [--every K] [--check]
//
// Per pass: its frame count, non-finite mix samples, the peak resident memory, and
// the largest value of every float time, phase and counter that grows while the
// song loops (LFO times, voice age and run time, stored oscillator phases, flanger
// phases and counter, noise read position, phaser phase). At the end: every pass's
// length compared with the first, and the second pass compared with the last by
// their per-100 ms RMS envelopes and spectral centroids.
//
// At least 3 passes (pass 2 is compared with the last), and at least 4 with --check,
// whose yardstick is pass 2 against pass 3; fewer are refused with exit status 2.
// With --check the exit status is 1 when a full pass's length is more than 50 ms
// from the first's or their mean drifts, a sample is not finite or the last pass departs from the second by
// clearly more than the third does (the short CI run). --age S moves every voice's
// times on by S seconds as pass 3 begins, to hear a day's worth of them at once.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/builtin_data.h"
#include "app/run_program.h"
#include "app/song_player.h"
#include "audio/direct_sound_device.h"
#include "dsp/effect_state.h"
#include "platform/offline/offline_platform.h"
#include "song/preset_table.h"
#include "synth/instrument.h"
#include "synth/module_set.h"
#include "synth/oscillator.h"
#include "synth/voice.h"

namespace {

constexpr int kWindowBlocks = 44;  // 4400 frames, 99.8 ms: windows stay whole blocks
constexpr int kWindowFrames = kWindowBlocks * DirectSoundDevice::kBlockFrames;
constexpr int kFftSize = 4096;

// The largest magnitudes seen in the growing state.
struct Growth {
  double lfoTime = 0, age = 0, runTime = 0, oscillatorPhase = 0, flangerPhase = 0, phaserPhase = 0;
  int64_t flangerCounter = 0;
  uint32_t noisePosition = 0;
};

// Times that nothing reads are left out: an LFO at rate 0 (its phase is 0 at any
// time), the run time of an instrument whose oscillators do not sweep their width.
Growth measureGrowth(const SongPlayer& player) {
  Growth g;
  for (const Instrument* instrument : player.instruments) {
    const ParameterBlock& p = instrument->moduleSets[0]->parameters;
    bool sweeps = false;
    for (int j = 0; j < 3; ++j) sweeps |= p.getValue(21 + 23 * j) != 0.0f;
    for (const Voice* voice : instrument->voices) {
      const VoiceState& s = voice->state;
      for (int k = 0; k < 4; ++k)
        if (p.getValue(138 + 4 * k) != 0.0f) g.lfoTime = std::max(g.lfoTime, std::fabs(double{s.lfoTime[k]}));
      g.age = std::max(g.age, std::fabs(double{s.age}));
      if (sweeps) g.runTime = std::max(g.runTime, std::fabs(double{s.runTime}));
      for (const OscillatorState& o : s.oscillatorStates)
        for (float p : {o.phase, o.leftPhase, o.rightPhase}) g.oscillatorPhase = std::max(g.oscillatorPhase, std::fabs(double{p}));
    }
    const FlangerState& f = instrument->channels[0].effectState->flanger;
    g.flangerPhase = std::max({g.flangerPhase, std::fabs(double{f.leftPhase}), std::fabs(double{f.rightPhase})});
    g.flangerCounter = std::max(g.flangerCounter, f.framesSinceRateChange);
    const ModuleSet& m = *instrument->moduleSets[0];
    g.phaserPhase = std::max(g.phaserPhase, std::fabs(double{m.phaser.lfoPhase}));
    g.noisePosition = std::max(g.noisePosition, m.noise.readPosition);
  }
  return g;
}

long peakResidentKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// In-place radix-2 transform of kFftSize points.
void transform(std::vector<std::complex<double>>& x) {
  const int n = static_cast<int>(x.size());
  for (int i = 1, j = 0; i < n; ++i) {
    int bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(x[i], x[j]);
  }
  for (int len = 2; len <= n; len <<= 1) {
    const double angle = -2.0 * M_PI / len;
    const std::complex<double> step(std::cos(angle), std::sin(angle));
    for (int i = 0; i < n; i += len) {
      std::complex<double> w(1.0, 0.0);
      for (int k = 0; k < len / 2; ++k) {
        const std::complex<double> u = x[i + k], v = x[i + k + len / 2] * w;
        x[i + k] = u + v;
        x[i + k + len / 2] = u - v;
        w *= step;
      }
    }
  }
}

struct WindowFigures {
  double rmsDb;       // of the mono sum (left + right) / 2
  double centroidHz;  // of its Hann-windowed spectrum, 0 for silence
};

WindowFigures analyse(const std::vector<float>& mono) {
  double sum = 0.0;
  for (float x : mono) sum += double{x} * x;
  const double rms = std::sqrt(sum / static_cast<double>(mono.size()));
  std::vector<std::complex<double>> x(kFftSize);
  for (int i = 0; i < kFftSize; ++i) {
    const double hann = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / (kFftSize - 1));
    x[i] = mono[static_cast<std::size_t>(i)] * hann;
  }
  transform(x);
  double weighted = 0.0, total = 0.0;
  for (int k = 1; k < kFftSize / 2; ++k) {
    const double magnitude = std::abs(x[k]);
    weighted += magnitude * k * 44100.0 / kFftSize;
    total += magnitude;
  }
  return {20.0 * std::log10(std::max(rms, 1e-12)), total > 0.0 ? weighted / total : 0.0};
}

struct Run {
  SongPlayer* player = nullptr;
  uint64_t passes = 0;
  uint64_t every = 1;
  uint64_t pass = 0;  // the pass being rendered, from 1
  uint32_t lastSongPosition = 0;
  std::vector<int64_t> passStart;  // framesWritten before the first block of each pass
  uint64_t nonFinite = 0;
  int64_t lastFrames = 0;
  std::vector<float> window;
  std::vector<WindowFigures>* figures = nullptr;  // where the current pass's windows go
  std::vector<WindowFigures> second, third, last;
  float age = 0.0f;  // seconds added to every voice's times as pass 3 begins (--age)
};

// What hours of play leave in the voices: their LFO times and run times moved on by
// `seconds` (the phases of the other long-lived state are left as they are).
void ageVoices(SongPlayer& player, float seconds) {
  for (Instrument* instrument : player.instruments) {
    for (Voice* voice : instrument->voices) {
      if (voice->state.runTime == 0.0f) continue;  // never played
      for (float& t : voice->state.lfoTime) t += seconds;
      voice->state.runTime += seconds;
    }
  }
}

void beginPass(Run& run, int64_t framesBefore) {
  ++run.pass;
  run.passStart.push_back(framesBefore);
  run.window.clear();
  run.figures = run.pass == 2 ? &run.second : run.pass == run.passes ? &run.last : run.pass == 3 ? &run.third : nullptr;
  if (run.pass == 3 && run.age > 0.0f) ageVoices(*run.player, run.age);
  // loopEnabled is read at the start of each pass: cleared during the one before the last.
  if (run.pass + 1 >= run.passes) run.player->loopEnabled = false;
  const uint64_t done = run.pass - 1;
  if (done > 0 && (done % run.every == 0 || done + 1 == run.passes)) {
    const Growth g = measureGrowth(*run.player);
    const int64_t frames = framesBefore - run.passStart[run.pass - 2];
    std::printf(
        "pass %4llu frames %lld nonfinite %llu rss %ld kB | lfoTime %.1f age %.1f runTime %.1f oscPhase %.4g "
        "flangerPhase %.4g flangerN %lld noisePos %u phaserPhase %.4f\n",
        static_cast<unsigned long long>(done), static_cast<long long>(frames),
        static_cast<unsigned long long>(run.nonFinite), peakResidentKilobytes(), g.lfoTime, g.age, g.runTime,
        g.oscillatorPhase, g.flangerPhase, static_cast<long long>(g.flangerCounter), g.noisePosition, g.phaserPhase);
    std::fflush(stdout);
  }
}

// Called by the sequencer after every rendered block (track -1); the device's mix
// block still holds that block's float samples.
void observe(void* data, int32_t track, int32_t, int32_t, float) {
  auto& run = *static_cast<Run*>(data);
  if (track != -1) return;
  SongPlayer& player = *run.player;
  auto& device = static_cast<DirectSoundDevice&>(*player.device);
  const int64_t frames = device.framesWritten();
  if (frames == run.lastFrames) return;  // the device waited instead of rendering
  run.lastFrames = frames;
  // A restart rewinds the song position: this block is the first of a new pass.
  if (run.pass == 0 || player.songPosition < run.lastSongPosition)
    beginPass(run, frames - DirectSoundDevice::kBlockFrames);
  run.lastSongPosition = player.songPosition;

  const StereoBuffer& mix = device.mixBlock;
  for (int i = 0; i < DirectSoundDevice::kBlockFrames; ++i) {
    run.nonFinite += !std::isfinite(mix.left[i]) + !std::isfinite(mix.right[i]);
    if (run.figures != nullptr) run.window.push_back(0.5f * (mix.left[i] + mix.right[i]));
  }
  if (run.figures != nullptr && run.window.size() == kWindowFrames) {
    run.figures->push_back(analyse(run.window));
    run.window.clear();
  }
}

struct Comparison {
  std::size_t windows = 0, compared = 0;
  double meanRmsDiffDb = 0, maxRmsDiffDb = 0, meanRmsDb = 0, rmsCorrelation = 0;
  double meanCentroidA = 0, meanCentroidB = 0, meanCentroidDiffRel = 0;
};

// Windows above -60 dBFS in both passes are compared.
Comparison compare(const std::vector<WindowFigures>& a, const std::vector<WindowFigures>& b) {
  Comparison c;
  c.windows = std::min(a.size(), b.size());
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  for (std::size_t i = 0; i < c.windows; ++i) {
    sa += a[i].rmsDb, sb += b[i].rmsDb, saa += a[i].rmsDb * a[i].rmsDb, sbb += b[i].rmsDb * b[i].rmsDb;
    sab += a[i].rmsDb * b[i].rmsDb;
    if (a[i].rmsDb < -60.0 || b[i].rmsDb < -60.0) continue;
    ++c.compared;
    const double d = std::fabs(a[i].rmsDb - b[i].rmsDb);
    c.meanRmsDiffDb += d;
    c.maxRmsDiffDb = std::max(c.maxRmsDiffDb, d);
    c.meanRmsDb += a[i].rmsDb;
    c.meanCentroidA += a[i].centroidHz;
    c.meanCentroidB += b[i].centroidHz;
    c.meanCentroidDiffRel += std::fabs(a[i].centroidHz - b[i].centroidHz) / std::max(a[i].centroidHz, 1.0);
  }
  if (c.compared > 0) {
    const auto n = static_cast<double>(c.compared);
    c.meanRmsDiffDb /= n, c.meanRmsDb /= n, c.meanCentroidA /= n, c.meanCentroidB /= n, c.meanCentroidDiffRel /= n;
  }
  const auto n = static_cast<double>(c.windows);
  const double cov = sab / n - (sa / n) * (sb / n);
  const double va = saa / n - (sa / n) * (sa / n), vb = sbb / n - (sb / n) * (sb / n);
  c.rmsCorrelation = va > 0 && vb > 0 ? cov / std::sqrt(va * vb) : 1.0;
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  Run run;
  run.passes = 3;
  bool check = false;
  std::vector<uint8_t> presets(builtinPresetTable, builtinPresetTable + builtinPresetTableSize);
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--check") {
      check = true;
    } else if (i + 1 < argc && option == "--passes") {
      const char* text = argv[++i];
      char* end = nullptr;
      errno = 0;
      run.passes = std::strtoull(text, &end, 10);
      if (*text < '0' || *text > '9' || *end != '\0' || errno != 0) {
        std::fprintf(stderr, "long_run: --passes takes a whole number, not '%s'\n", text);
        return 2;
      }
    } else if (i + 1 < argc && option == "--age") {
      run.age = std::strtof(argv[++i], nullptr);
    } else if (i + 1 < argc && option == "--every") {
      run.every = std::max<uint64_t>(1, std::strtoull(argv[++i], nullptr, 10));
    } else if (i + 1 < argc && option == "--presets") {
      std::ifstream file(argv[++i], std::ios::binary);
      presets.assign(std::istreambuf_iterator<char>(file), {});
      const std::string error = validatePresetTable(presets.data(), presets.size());
      if (!error.empty()) {
        std::fprintf(stderr, "long_run: %s\n", error.c_str());
        return 2;
      }
    } else {
      std::fprintf(stderr,
                   "usage: long_run [--passes N (>= 3, >= 4 with --check)] [--presets FILE] [--every K] "
                   "[--age SECONDS] [--check]\n");
      return 2;
    }
  }
  if (run.passes < 3) {
    std::fprintf(stderr, "long_run: --passes %llu: at least 3 are needed (pass 2 is compared with the last)\n",
                 static_cast<unsigned long long>(run.passes));
    return 2;
  }
  if (check && run.passes < 4) {
    std::fprintf(stderr,
                 "long_run: --check needs --passes 4 or more (pass 2 against pass 3 is the yardstick for the "
                 "last pass)\n");
    return 2;
  }

  SongPlayer* player = createPlayer(offlinePlatform());
  loadAndOpen(*player, builtinSongImage, presets.data());
  run.player = player;
  player->observer = &observe;
  player->observerData = &run;
  player->startSequencer();
  player->platform.joinThread(player->sequencerThread);  // ends by itself after the last pass
  player->sequencerThread = nullptr;
  // Close the last pass: the frames up to the end of the thread.
  run.passStart.push_back(player->device->framesWritten());
  const Growth g = measureGrowth(*player);
  std::printf(
      "pass %4llu frames %lld nonfinite %llu rss %ld kB | lfoTime %.1f age %.1f runTime %.1f oscPhase %.4g "
      "flangerPhase %.4g flangerN %lld noisePos %u phaserPhase %.4f\n",
      static_cast<unsigned long long>(run.pass),
      static_cast<long long>(run.passStart.back() - run.passStart[run.passStart.size() - 2]),
      static_cast<unsigned long long>(run.nonFinite), peakResidentKilobytes(), g.lfoTime, g.age, g.runTime,
      g.oscillatorPhase, g.flangerPhase, static_cast<long long>(g.flangerCounter), g.noisePosition, g.phaserPhase);

  // Every pass but the last ends where the next one starts; the last one ends with
  // its last event, so only the full passes are compared with the first.
  // The clock is the frame count in 44-frame units, read per 100-frame block, so a
  // pass's rounding depends on where it starts: lengths may differ by a few blocks
  // from pass to pass, but never drift.
  std::vector<std::pair<int64_t, int>> lengths;
  int64_t shortest = INT64_MAX, longest = 0, total = 0;
  const std::size_t fullPasses = run.passStart.size() - 2;
  for (std::size_t p = 0; p < fullPasses; ++p) {
    const int64_t length = run.passStart[p + 1] - run.passStart[p];
    shortest = std::min(shortest, length), longest = std::max(longest, length), total += length;
    auto it = std::find_if(lengths.begin(), lengths.end(), [&](const auto& e) { return e.first == length; });
    if (it == lengths.end()) lengths.emplace_back(length, 1); else ++it->second;
  }
  std::printf("passes %llu, non-finite samples %llu, peak RSS %ld kB; full-pass lengths:",
              static_cast<unsigned long long>(run.pass), static_cast<unsigned long long>(run.nonFinite),
              peakResidentKilobytes());
  for (const auto& [length, count] : lengths) std::printf(" %lld x%d", static_cast<long long>(length), count);
  std::printf(" (mean %.1f)\n", static_cast<double>(total) / static_cast<double>(fullPasses));
  auto print = [](const char* what, const Comparison& c) {
    std::printf(
        "%s: %zu windows of 100 ms, %zu above -60 dB; RMS mean %.2f dB, mean |diff| %.4f dB, max |diff| %.4f dB, "
        "correlation %.6f; centroid mean %.1f Hz vs %.1f Hz, mean |diff| %.4f %%\n",
        what, c.windows, c.compared, c.meanRmsDb, c.meanRmsDiffDb, c.maxRmsDiffDb, c.rmsCorrelation, c.meanCentroidA,
        c.meanCentroidB, 100.0 * c.meanCentroidDiffRel);
  };
  // Passes differ a little by design (free-running LFOs, the shared noise stream and
  // the effects carry on across passes): pass 2 against pass 3 is the yardstick.
  // With 3 passes the third is the last: only that comparison is printed.
  const Comparison baseline = compare(run.second, run.third);
  const Comparison c = compare(run.second, run.last);
  if (!run.third.empty()) print("pass 2 vs pass 3", baseline);
  std::printf("pass 2 vs pass %llu", static_cast<unsigned long long>(run.passes));
  print("", c);
  if (!check) return 0;
  const bool sounds = c.compared > 0 && c.meanRmsDiffDb < 2.0 * baseline.meanRmsDiffDb + 0.1 &&
                      c.rmsCorrelation > baseline.rmsCorrelation - 0.02 &&
                      c.meanCentroidDiffRel < 2.0 * baseline.meanCentroidDiffRel + 0.01;
  // Within 50 ms of the first pass each, and no drift of the mean.
  const int64_t first = run.passStart[1] - run.passStart[0];
  const double mean = static_cast<double>(total) / static_cast<double>(fullPasses);
  const bool paced = longest - first <= 2205 && first - shortest <= 2205 && std::fabs(mean - first) <= 100.0;
  return paced && run.nonFinite == 0 && sounds ? 0 : 1;
}
