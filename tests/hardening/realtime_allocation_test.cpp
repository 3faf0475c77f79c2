// Real-time safety: once start-up is done, playing (every rendered block and every
// delivered event, on the sequencer thread) neither allocates nor frees heap memory,
// from the first pass of the song on: what the render path needs (voice scratch, the
// delay's output pair and lines) is made at start-up. The test plays two passes, the
// second after everything has been used once, and prints where any allocation happens.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <vector>

#include "app/builtin_data.h"
#include "app/run_program.h"
#include "app/song_player.h"
#include "audio/audio_device.h"
#include "hardening/heap_counter.h"
#include "platform/offline/offline_platform.h"
#include "synth/memory.h"

namespace {

struct HeapWatch {
  SongPlayer* player = nullptr;
  bool started = false;
  uint64_t firstAllocations = 0, firstReleases = 0, lastAllocations = 0, lastReleases = 0;
  std::size_t firstHelperAllocations = 0, lastHelperAllocations = 0;
  // (frames, heap allocations so far in the pass) whenever the count moved.
  std::vector<std::pair<int64_t, uint64_t>> moves;
};

// Runs on the sequencer thread after every block and every delivered note-on.
void watch(void* data, int32_t, int32_t, int32_t, float) {
  auto& w = *static_cast<HeapWatch*>(data);
  const uint64_t allocations = heap_counter::allocations();
  const uint64_t releases = heap_counter::releases();
  if (!w.started) {
    w.started = true;
    w.firstAllocations = w.lastAllocations = allocations;
    w.firstReleases = w.lastReleases = releases;
    w.firstHelperAllocations = allocationCount();
    return;
  }
  // Recorded without allocating: the vector's room is reserved before the pass.
  if (allocations != w.lastAllocations && w.moves.size() < w.moves.capacity())
    w.moves.emplace_back(w.player->device->framesWritten(), allocations - w.firstAllocations);
  w.lastAllocations = allocations;
  w.lastReleases = releases;
  w.lastHelperAllocations = allocationCount();
}

void playOnePass(SongPlayer& player, HeapWatch& w) {
  w = HeapWatch{};
  w.player = &player;
  w.moves.reserve(4096);
  player.restartSong();
  player.loopEnabled = false;
  player.observer = &watch;
  player.observerData = &w;
  player.startSequencer();
  player.platform.joinThread(player.sequencerThread);  // the thread ends after the pass
  player.sequencerThread = nullptr;
  player.observer = nullptr;
}

TEST(RealTimeSafety, PlayingNeitherAllocatesNorFrees) {
  if (!heap_counter::available()) GTEST_SKIP() << "heap calls cannot be counted under a sanitizer";
  setOfflineSink(nullptr);
  static SongPlayer* player = createPlayer(offlinePlatform());  // kept for the process, as in the program
  loadAndOpen(*player, builtinSongImage, builtinPresetTable);

  for (const char* pass : {"first", "second"}) {
    HeapWatch w;
    playOnePass(*player, w);
    ASSERT_TRUE(w.started);
    std::printf("%s pass: %llu heap allocations, %llu frees, %zu through the memory helpers; at frames:", pass,
                static_cast<unsigned long long>(w.lastAllocations - w.firstAllocations),
                static_cast<unsigned long long>(w.lastReleases - w.firstReleases),
                w.lastHelperAllocations - w.firstHelperAllocations);
    for (const auto& [frames, count] : w.moves)
      std::printf(" %lld(%llu)", static_cast<long long>(frames), static_cast<unsigned long long>(count));
    std::printf("\n");
    EXPECT_EQ(w.lastAllocations - w.firstAllocations, 0u) << pass;
    EXPECT_EQ(w.lastReleases - w.firstReleases, 0u) << pass;
    EXPECT_EQ(w.lastHelperAllocations - w.firstHelperAllocations, 0u) << pass;
  }
}

}  // namespace
