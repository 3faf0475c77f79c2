// The engine face against the player: the built-in song's events, given to the
// face at the frames where the sequencer delivers them, must render the player's
// bytes (16-bit and float) whatever the sizes of the render calls; and the face's
// own promises: when an event at a frame acts, slots left out, parameter bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "app/builtin_data.h"
#include "app/engine.h"
#include "app/run_program.h"
#include "audio/direct_sound_device.h"
#include "platform/offline/offline_platform.h"
#include "song/decoded_song.h"
#include "song/preset_table.h"
#include "song/sequencer_schedule.h"
#include "song/test_support.h"
#include "synth/instrument.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SONG_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SONG_SANITIZED 1
#endif
#endif

namespace {

using TimedEvent = SequencerSchedule::Delivery;

// One pass of a decoded song as the sequencer times it: every event with the frame
// count at its delivery. Leaves the song rewound.
std::vector<TimedEvent> sequencerSchedule(SongPlayer& player) {
  std::vector<TimedEvent> events;
  SequencerSchedule schedule(player, 1);
  for (TimedEvent e; schedule.next(INT64_MAX, e);) events.push_back(e);
  player.restartSong();
  return events;
}

void give(Engine& engine, const TimedEvent& e) {
  if (e.event.status == kStatusNoteOn) {
    ASSERT_TRUE(engine.noteOn(e.slot, e.event.note, e.event.velocity, e.frame));
  } else if (e.event.status == kStatusNoteOff) {
    ASSERT_TRUE(engine.noteOff(e.slot, e.event.note, e.frame));
  }
}

// Takes the player's output as its device writes it and renders the face beside
// it in calls of random sizes (1 to 8192 frames, and the plugin's 128), giving
// the face each event before the first render call that reaches its frame.
struct FaceComparer final : PcmSink {
  Engine engine{builtinPresetTable};
  std::vector<TimedEvent> events;
  std::size_t nextEvent = 0;
  std::deque<int16_t> playerPcm;
  std::deque<float> playerLeft, playerRight;
  std::mt19937 random{13};
  int64_t frames = 0;
  int64_t mismatches = 0;
  int64_t firstMismatch = -1;
  int64_t stopAfter = 0;
  SongPlayer* player = nullptr;
  std::vector<float> left, right;
  std::vector<int16_t> pcm;

  FaceComparer() {
    engine.buildSpectralTables();
    engine.prepareEffects();
  }

  int32_t nextSize() {
    const uint32_t pick = random() % 8;
    if (pick == 0) return 128;
    if (pick == 1) return 1 + static_cast<int32_t>(random() % 8192);
    return 1 + static_cast<int32_t>(random() % 300);
  }

  void compare(int32_t count) {
    const int64_t end = engine.framePosition() + count;
    while (nextEvent < events.size() && events[nextEvent].frame <= end) give(engine, events[nextEvent++]);
    left.resize(count);
    right.resize(count);
    pcm.resize(2 * static_cast<std::size_t>(count));
    engine.render(count, left.data(), right.data(), pcm.data());
    for (int32_t i = 0; i < count; ++i) {
      const bool same = std::memcmp(&left[i], &playerLeft[i], sizeof(float)) == 0 &&
                        std::memcmp(&right[i], &playerRight[i], sizeof(float)) == 0 &&
                        pcm[2 * i] == playerPcm[2 * i] && pcm[2 * i + 1] == playerPcm[2 * i + 1];
      if (!same && firstMismatch < 0) firstMismatch = frames + i;
      mismatches += !same;
    }
    playerLeft.erase(playerLeft.begin(), playerLeft.begin() + count);
    playerRight.erase(playerRight.begin(), playerRight.begin() + count);
    playerPcm.erase(playerPcm.begin(), playerPcm.begin() + 2 * count);
    frames += count;
  }

  void drain(bool all) {
    for (;;) {
      const int32_t size = nextSize();
      const auto available = static_cast<int32_t>(playerLeft.size());
      if (available == 0) return;
      if (size > available && !all) return;
      compare(std::min(size, available));
    }
  }

  void write(const void* bytes, uint32_t length) override {
    const auto* samples = static_cast<const int16_t*>(bytes);
    playerPcm.insert(playerPcm.end(), samples, samples + length / 2);
    drain(false);
    if (stopAfter > 0 && frames + static_cast<int64_t>(playerLeft.size()) >= stopAfter) player->stopRequested = true;
  }

  static void observeMix(void* data, const StereoBuffer& mix, int count) {
    auto& self = *static_cast<FaceComparer*>(data);
    self.playerLeft.insert(self.playerLeft.end(), mix.left, mix.left + count);
    self.playerRight.insert(self.playerRight.end(), mix.right, mix.right + count);
  }
};

TEST(EngineFace, RendersThePlayersPassFromTheSequencersEventFrames) {
  auto comparer = std::make_unique<FaceComparer>();
#ifdef SONG_SANITIZED
  comparer->stopAfter = 20 * 44100;  // the first 20 seconds
#endif
  setOfflineSink(comparer.get());
  SongPlayer* player = test_support::keepForever(createPlayer(offlinePlatform()));
  loadAndOpen(*player, builtinSongImage, builtinPresetTable);
  setOfflineSink(nullptr);
  comparer->player = player;
  comparer->events = sequencerSchedule(*player);
  ASSERT_EQ(comparer->events.size(), 9434u);
  auto* device = dynamic_cast<DirectSoundDevice*>(player->device);
  ASSERT_NE(device, nullptr);
  device->mixObserver = &FaceComparer::observeMix;
  device->mixObserverData = comparer.get();
  player->loopEnabled = false;
  player->device->prime();
  player->device->start();
  SongPlayer::sequencerMain(player);  // one pass on this thread
  comparer->drain(true);

  if (comparer->stopAfter == 0) {
    EXPECT_EQ(comparer->frames, 8878100);
    EXPECT_EQ(comparer->nextEvent, comparer->events.size());
  } else {
    EXPECT_GE(comparer->frames, comparer->stopAfter);
  }
  EXPECT_EQ(comparer->mismatches, 0) << "first differing frame " << comparer->firstMismatch;
}

// Renders `frames` frames of an engine into float bits and PCM.
struct Output {
  std::vector<float> left, right;
  std::vector<int16_t> pcm;
  bool operator==(const Output& other) const {
    return pcm == other.pcm && std::memcmp(left.data(), other.left.data(), left.size() * sizeof(float)) == 0 &&
           std::memcmp(right.data(), other.right.data(), right.size() * sizeof(float)) == 0;
  }
};

Output renderAll(Engine& engine, int32_t frames, int32_t chunk = 128) {
  Output out;
  out.left.resize(frames);
  out.right.resize(frames);
  out.pcm.resize(2 * static_cast<std::size_t>(frames));
  for (int32_t done = 0; done < frames; done += chunk) {
    const int32_t count = std::min(chunk, frames - done);
    engine.render(count, out.left.data() + done, out.right.data() + done, out.pcm.data() + 2 * done);
  }
  return out;
}

std::unique_ptr<Engine> startedEngine(uint32_t slots = Engine::kAllSlots, const uint8_t* table = builtinPresetTable) {
  auto engine = std::make_unique<Engine>(table, slots);
  engine->buildSpectralTables();
  engine->prepareEffects();
  return engine;
}

bool audible(const Output& out) {
  return std::any_of(out.pcm.begin(), out.pcm.end(), [](int16_t s) { return s != 0; });
}

// When an event at a frame acts: at the first request (multiple of 100) at or
// after its frame; a frame already rendered acts from the next request. (An
// instrument starts a note at its next 256-frame block, so the cases act at 1100,
// whose block starts at 1280, told apart from 1000, whose block starts at 1024.)
TEST(EngineFace, AnEventActsFromTheFirstRequestAtOrAfterItsFrame) {
  constexpr int32_t kFrames = 8000;
  struct Case {
    const char* what;
    int64_t frame;        // the event's frame
    int32_t renderFirst;  // frames rendered before the event is given
    int64_t actsAt;       // the frame it must act from
  };
  const Case cases[] = {
      {"on a request boundary", 1100, 0, 1100},
      {"just after a boundary", 1001, 0, 1100},
      {"just before a boundary", 1099, 0, 1100},
      {"at frame 0", 0, 0, 0},
      {"given after its frame was rendered", 1000, 1050, 1100},
      {"given inside the request that holds its frame", 1040, 1030, 1100},
      {"given at the boundary it names", 1100, 1100, 1100},
  };
  for (const Case& c : cases) {
    // The reference: the note given at its acting frame, before anything is rendered.
    auto reference = startedEngine();
    ASSERT_TRUE(reference->noteOn(3, 60, 100, c.actsAt));
    const Output expected = renderAll(*reference, kFrames);
    ASSERT_TRUE(audible(expected));

    auto engine = startedEngine();
    Output got = renderAll(*engine, c.renderFirst, 7);
    ASSERT_TRUE(engine->noteOn(3, 60, 100, c.frame));
    const Output rest = renderAll(*engine, kFrames - c.renderFirst, 333);
    got.left.insert(got.left.end(), rest.left.begin(), rest.left.end());
    got.right.insert(got.right.end(), rest.right.begin(), rest.right.end());
    got.pcm.insert(got.pcm.end(), rest.pcm.begin(), rest.pcm.end());
    EXPECT_TRUE(got == expected) << c.what;

    // And it is not the same as one request earlier.
    auto early = startedEngine();
    ASSERT_TRUE(early->noteOn(3, 60, 100, c.actsAt - 100));
    if (c.actsAt >= 100) {
      EXPECT_FALSE(renderAll(*early, kFrames) == expected) << c.what;
    }
  }
}

// Events for one request act in the order given; a frame given out of order is
// taken with the event before it, not before it.
TEST(EngineFace, EventsKeepTheOrderTheyWereGiven) {
  constexpr int32_t kFrames = 6000;
  // A note-off then a note-on of the same note at one request leaves it sounding;
  // the other order ends it.
  auto onThenOff = startedEngine();
  onThenOff->noteOn(5, 64, 90, 0);
  onThenOff->noteOn(5, 64, 90, 2000);
  onThenOff->noteOff(5, 64, 2000);
  auto offThenOn = startedEngine();
  offThenOn->noteOn(5, 64, 90, 0);
  offThenOn->noteOff(5, 64, 2000);
  offThenOn->noteOn(5, 64, 90, 2000);
  EXPECT_FALSE(renderAll(*onThenOff, kFrames) == renderAll(*offThenOn, kFrames));

  auto outOfOrder = startedEngine();
  outOfOrder->noteOn(5, 64, 90, 3000);
  outOfOrder->noteOn(6, 50, 90, 1000);  // taken at 3000, after the first
  auto inOrder = startedEngine();
  inOrder->noteOn(5, 64, 90, 3000);
  inOrder->noteOn(6, 50, 90, 3000);
  EXPECT_TRUE(renderAll(*outOfOrder, kFrames) == renderAll(*inOrder, kFrames));
}

// An engine with one slot renders what the full engine renders when only that
// slot plays: the other instruments add exact zeros. Checked for every slot that
// has presets, with a chord, its release and the effect tails.
TEST(EngineFace, OneSlotAloneRendersAsTheFullMixWithOnlyThatSlotPlaying) {
  constexpr int32_t kFrames = 3 * 44100;
  for (int32_t slot = 0; slot < 13; ++slot) {
    auto full = startedEngine();
    auto alone = startedEngine(1u << slot);
    EXPECT_EQ(alone->instrument((slot + 1) % 16), nullptr);
    for (Engine* engine : {full.get(), alone.get()}) {
      engine->noteOn(slot, 48, 100, 0);
      engine->noteOn(slot, 55, 80, 4410);
      engine->noteOn(slot, 60, 127, 8820);
      engine->noteOff(slot, 48, 44100);
      engine->noteOff(slot, 55, 44100);
      engine->noteOff(slot, 60, 50000);
    }
    alone->noteOn((slot + 1) % 16, 60, 100, 0);  // an absent slot: ignored
    const Output expected = renderAll(*full, kFrames);
    ASSERT_TRUE(audible(expected)) << "slot " << slot;
    EXPECT_TRUE(renderAll(*alone, kFrames) == expected) << "slot " << slot;
  }
}

// setParameter applies a preset byte as the preset table does: an engine whose
// table has the byte renders what one gets from the original table and the
// change at frame 0; a change later acts from its request on.
TEST(EngineFace, SetParameterAppliesPresetBytes) {
  constexpr int32_t kFrames = 20000;
  struct Case {
    int32_t slot, index;
    uint8_t byte;
  };
  const Case cases[] = {{0, 0, 20}, {2, 130, 100}, {7, 8, 0}, {12, 258, 255}};
  for (const Case& c : cases) {
    std::vector<uint8_t> table(builtinPresetTable, builtinPresetTable + kPresetTableBytes);
    table[kPresetColumns * c.index + c.slot] = c.byte;
    auto changedTable = startedEngine(Engine::kAllSlots, table.data());
    auto changedLive = startedEngine();
    EXPECT_TRUE(changedLive->setParameter(c.slot, c.index, c.byte, 0));
    for (Engine* engine : {changedTable.get(), changedLive.get()}) {
      engine->noteOn(c.slot, 57, 110, 0);
      engine->noteOff(c.slot, 57, 15000);
    }
    EXPECT_TRUE(renderAll(*changedLive, kFrames) == renderAll(*changedTable, kFrames))
        << "slot " << c.slot << " parameter " << c.index;
    EXPECT_EQ(changedLive->instrument(c.slot)->parameters()[c.index].position, presetPosition(c.byte));
  }
  // Out of range: ignored.
  auto engine = startedEngine();
  EXPECT_TRUE(engine->setParameter(0, 259, 10, 0));
  EXPECT_TRUE(engine->setParameter(0, -1, 10, 0));
  EXPECT_TRUE(engine->setParameter(16, 0, 10, 0));
  renderAll(*engine, 200);
  EXPECT_EQ(engine->instrument(0)->parameters()[0].position, presetPosition(builtinPresetTable[0]));
}

TEST(EngineFace, AFullQueueRefusesEventsUntilTheyAreDue) {
  auto engine = startedEngine(1u);
  for (int i = 0; i < Engine::kEventCapacity; ++i) ASSERT_TRUE(engine->noteOff(0, 60, 1000)) << i;
  EXPECT_FALSE(engine->noteOn(0, 60, 100, 1000));
  renderAll(*engine, 1000);
  EXPECT_FALSE(engine->noteOn(0, 60, 100, 1000));  // the request at 1000 is not rendered yet
  renderAll(*engine, 1);
  EXPECT_TRUE(engine->noteOn(0, 60, 100, 1100));
}

}  // namespace
