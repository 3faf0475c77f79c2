// The whole program's cost: start-up (decode, presets, output, spectral tables) and
// one full pass of the built-in song rendered through the sequencer and the device
// with the offline buffer, as songrender renders it. The pass runs the sequencer's
// loop on the benchmark's own thread, so the CPU time measured is the rendering.
//
// Counters: realtime_x = seconds of song per second of CPU (the full pass as
// multiples of real time); cpu_share_percent = the CPU share of real-time playback
// (100 / realtime_x); peak_rss_MB = the process's peak resident memory so far.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "app/builtin_data.h"
#include "app/engine.h"
#include "app/run_program.h"
#include "app/song_player.h"
#include "audio/audio_device.h"
#include "platform/offline/offline_platform.h"
#include "synth/instrument.h"

namespace {

double peakResidentMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void destroy(SongPlayer* player) {
  delete player->engine;
  delete player->device;
  releaseDecodedSong(player->song);
  delete player;
}

void StartUp(benchmark::State& state) {
  setOfflineSink(nullptr);
  for (auto _ : state) {
    SongPlayer* player = createPlayer(offlinePlatform());
    loadAndOpen(*player, builtinSongImage, builtinPresetTable);
    benchmark::DoNotOptimize(player);
    state.PauseTiming();
    destroy(player);
    state.ResumeTiming();
  }
  state.counters["peak_rss_MB"] = peakResidentMegabytes();
}
// The first start-up in the process is the program's own: it also builds the
// process-wide tables and touches all its memory for the first time (page faults).
// Later ones reuse the freed memory.
BENCHMARK(StartUp)->Unit(benchmark::kMillisecond)->Iterations(1)->Name("StartUpFirstInProcess");
BENCHMARK(StartUp)->Unit(benchmark::kMillisecond)->Iterations(5);

void FullPass(benchmark::State& state) {
  setOfflineSink(nullptr);
  SongPlayer* player = createPlayer(offlinePlatform());
  loadAndOpen(*player, builtinSongImage, builtinPresetTable);
  int64_t frames = 0;
  for (auto _ : state) {
    player->restartSong();
    player->loopEnabled = false;
    player->device->prime();
    player->device->start();
    SongPlayer::sequencerMain(player);  // one pass, then the loop ends
    frames = player->device->framesWritten();
  }
  const double songSeconds = static_cast<double>(frames) / 44100.0;
  state.counters["song_seconds"] = songSeconds;
  state.counters["realtime_x"] =
      benchmark::Counter(songSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["cpu_share_percent"] = benchmark::Counter(
      songSeconds * static_cast<double>(state.iterations()) / 100.0,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["peak_rss_MB"] = peakResidentMegabytes();
  destroy(player);
}
BENCHMARK(FullPass)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
