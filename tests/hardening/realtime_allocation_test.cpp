// Real-time safety: once start-up is done, playing (every rendered block and every
// delivered event, on the sequencer thread) neither allocates nor frees heap memory,
// from the first pass of the song on: what the render path needs (voice scratch, the
// delay's output pair and lines) is made at start-up. The test plays two passes, the
// second after everything has been used once, and prints where any allocation happens.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <random>
#include <vector>

#include "app/builtin_data.h"
#include "app/engine.h"
#include "app/run_program.h"
#include "app/song_player.h"
#include "audio/audio_device.h"
#include "base/memory.h"
#include "hardening/heap_counter.h"
#include "platform/offline/offline_platform.h"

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

// The engine face after its start-up steps: notes on every slot, parameter bytes
// (gain, glide, an oscillator level, a filter setting) and renders of every size
// from 1 to 8192 frames, float and 16-bit, with no heap call.
TEST(RealTimeSafety, TheEngineFaceNeitherAllocatesNorFreesAfterStartUp) {
  if (!heap_counter::available()) GTEST_SKIP() << "heap calls cannot be counted under a sanitizer";
  static Engine* engine = new Engine(builtinPresetTable);  // kept for the process
  engine->buildSpectralTables();
  engine->prepareEffects();
  std::vector<float> left(8192), right(8192);
  std::vector<int16_t> pcm(2 * 8192);
  std::mt19937 random(7);
  const int32_t parameters[] = {0, 3, 26, 177};

  const uint64_t allocations = heap_counter::allocations();
  const uint64_t releases = heap_counter::releases();
  const std::size_t helperAllocations = allocationCount();
  int32_t failures = 0;
  while (engine->framePosition() < 20 * 44100) {
    const int64_t now = engine->framePosition();
    for (int i = 0; i < 4; ++i) {
      const int32_t slot = static_cast<int32_t>(random() % 16);
      const auto note = static_cast<uint8_t>(30 + random() % 60);
      const int64_t frame = now + static_cast<int64_t>(random() % 4000);
      failures += !(random() % 2 == 0 ? engine->noteOff(slot, note, frame)
                                      : engine->noteOn(slot, note, static_cast<uint8_t>(random() % 128), frame));
    }
    if (random() % 8 == 0)
      failures += !engine->setParameter(static_cast<int32_t>(random() % 13), parameters[random() % 4],
                                        static_cast<uint8_t>(random() % 101), now + 50);
    const auto frames = static_cast<int32_t>(1 + random() % 8192);
    engine->render(frames, left.data(), right.data(), pcm.data());
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(heap_counter::allocations() - allocations, 0u);
  EXPECT_EQ(heap_counter::releases() - releases, 0u);
  EXPECT_EQ(allocationCount() - helperAllocations, 0u);
}

}  // namespace
