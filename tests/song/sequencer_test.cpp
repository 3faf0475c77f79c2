#include <gtest/gtest.h>

#include <vector>

#include "song/note_target.h"
#include "song/sequencer.h"
#include "song/sequencer_clock.h"
#include "song/test_support.h"

using namespace test_support;
using sequencer_clock::clockFromFrames;

namespace {

struct Entry {
  int32_t track;  // -1: a rendered block
  int32_t note;
  int32_t velocity;
  float level;
  int64_t frames;  // device frame count when the observer was called
};

// A player with a decoded test song, a scripted device and an observer that logs
// blocks and note-ons. `onEntry` runs on the sequencer thread after each entry.
struct Session {
  SongPlayer* player;
  ScriptedDevice* device;
  std::vector<Entry> log;
  std::function<void(Session&, const Entry&)> onEntry;

  Session(const std::vector<std::vector<TestEvent>>& tracks, bool looping, int64_t blockBudget = 100000,
          uint32_t songLength = 0, int64_t startFrames = 0) {
    player = newPlayer();
    const auto image = buildSongImage(tracks, songLength);
    player->decodeSong(image.data());
    if (looping) player->enableLooping();
    device = installScriptedDevice(*player, blockBudget, startFrames);
    player->observer = &Session::observe;
    player->observerData = this;
  }

  static void observe(void* data, int32_t track, int32_t note, int32_t velocity, float level) {
    auto& s = *static_cast<Session*>(data);
    s.log.push_back({track, note, velocity, level, s.device->frames});
    if (s.onEntry) s.onEntry(s, s.log.back());
  }

  // Waits until the thread has ended by itself and joins it; a thread still
  // waiting when the device's block budget has run out is stopped and fails the test.
  void waitForEnd() {
    waitFor([&] { return !player->running || device->exhausted; });
    if (player->running) {
      player->stopSequencer();
      ADD_FAILURE() << "the sequencer was still waiting after " << device->blocks << " blocks";
      return;
    }
    TestPlatform::get().joinThread(player->sequencerThread);
    player->sequencerThread = nullptr;
  }

  std::vector<Entry> notes() const {
    std::vector<Entry> out;
    for (const Entry& e : log)
      if (e.track >= 0) out.push_back(e);
    return out;
  }
  std::vector<int32_t> noteNumbers() const {
    std::vector<int32_t> out;
    for (const Entry& e : notes()) out.push_back(e.note);
    return out;
  }
};

using Notes = std::vector<int32_t>;

// Each note came at the first block whose clock reached the clock at the previous
// delivery plus 5 × its delta; the clock is 0 until the first block is rendered.
void expectDeliveredOnTime(const std::vector<Entry>& notes, const std::vector<uint16_t>& deltas,
                           int64_t startFrames = 0) {
  ASSERT_EQ(notes.size(), deltas.size());
  const auto clockAt = [&](int64_t frames) { return frames == startFrames ? 0 : clockFromFrames(frames); };
  int64_t previousFrames = startFrames;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    const uint64_t target = clockAt(previousFrames) + 5u * deltas[i];
    const int64_t f = notes[i].frames;
    if (deltas[i] == 0) {
      EXPECT_EQ(f, previousFrames) << i;
    } else {
      EXPECT_GT(f, previousFrames) << i;
      EXPECT_GE(clockAt(f), target) << i;
      EXPECT_LT(clockAt(f - 100), target) << i;
    }
    previousFrames = f;
  }
}

}  // namespace

TEST(Sequencer, SameTickOrderAndDeltaZeroEventsWithoutBlocksBetween) {
  Session s({{on(2, 10), on(0, 11)}, {on(2, 20)}, {on(1, 30), on(1, 31)}}, false);
  s.player->startSequencer();
  s.waitForEnd();

  EXPECT_EQ(s.noteNumbers(), (Notes{30, 10, 11, 20, 31}));
  // Tick 1 ends at clock 5 (200 frames), tick 2 at clock 10, first reached at 500 frames.
  const auto notes = s.notes();
  const int64_t frames[] = {200, 500, 500, 500, 500};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(notes[i].frames, frames[i]) << i;
  ASSERT_GE(s.log.size(), 4u);
  for (std::size_t i = s.log.size() - 4; i < s.log.size(); ++i) EXPECT_GE(s.log[i].track, 0) << "no block between";
  // Without looping the device is stopped after the last event and nothing more renders.
  EXPECT_EQ(s.device->blocks, 5);
  EXPECT_EQ(s.device->stops, 1);
  EXPECT_TRUE(s.player->songEnded);
  EXPECT_EQ(s.player->songPosition, 25u);
  // Each block reported the device's output level.
  for (const Entry& e : s.log) {
    if (e.track < 0) {
      EXPECT_EQ(e.level, static_cast<float>(e.frames / 100));
    }
  }
}

TEST(Sequencer, VelocityZeroNoteOnIsANoteOnAndOnlyNoteOnsAreObserved) {
  Session s({{on(1, 60, 0), off(1, 60), {1, 0xA0, 61, 5}, on(1, 62, 127)}, {}, {on(3, 70, 1)}}, false);
  s.player->startSequencer();
  s.waitForEnd();
  const auto notes = s.notes();
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ((std::vector<int32_t>{notes[0].track, notes[0].note, notes[0].velocity}), (std::vector<int32_t>{0, 60, 0}));
  EXPECT_EQ((std::vector<int32_t>{notes[1].track, notes[1].note, notes[1].velocity}), (std::vector<int32_t>{2, 70, 1}));
  EXPECT_EQ((std::vector<int32_t>{notes[2].track, notes[2].note, notes[2].velocity}), (std::vector<int32_t>{0, 62, 127}));
  EXPECT_EQ(s.player->song->tracks[0].nextIndex, 4u);  // the note-off and the unknown status were taken too
  EXPECT_EQ(s.player->songPosition, 25u);
}

TEST(Sequencer, SongRestartsWithoutAPauseAndEventsStayOnTime) {
  Session s({{on(1, 1), on(1, 2)}}, true);
  s.onEntry = [](Session& session, const Entry&) {
    if (session.notes().size() == 5) session.player->stopRequested = true;
  };
  s.player->startSequencer();
  s.waitForEnd();
  EXPECT_EQ(s.noteNumbers(), (Notes{1, 2, 1, 2, 1}));
  // The first note of a pass follows the last one of the previous pass by its own delta.
  const auto notes = s.notes();
  const int64_t frames[] = {200, 500, 700, 1000, 1300};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(notes[i].frames, frames[i]) << i;
  expectDeliveredOnTime(notes, {1, 1, 1, 1, 1});
  EXPECT_EQ(s.player->songPosition, 5u);
  EXPECT_FALSE(s.player->songEnded);
}

TEST(Sequencer, LoopEnabledIsReadOncePerPass) {
  Session s({{on(1, 1), on(1, 2)}}, true);
  s.onEntry = [](Session& session, const Entry& e) {
    if (e.track >= 0) session.player->loopEnabled = false;  // during the first pass
  };
  s.player->startSequencer();
  s.waitForEnd();
  EXPECT_EQ(s.noteNumbers(), (Notes{1, 2, 1, 2}));
  EXPECT_GE(s.log.back().track, 0);  // the thread ended right after the last event
  EXPECT_EQ(s.device->stops, 1);
  EXPECT_TRUE(s.player->songEnded);
}

TEST(Sequencer, RunningOutOfEventsEndsTheSong) {
  // songLength asks for more events than the tracks hold.
  Session once({{on(1, 1)}, {on(2, 2)}}, false, 100000, 1000);
  once.player->startSequencer();
  once.waitForEnd();
  EXPECT_EQ(once.noteNumbers(), (Notes{1, 2}));
  EXPECT_TRUE(once.player->songEnded);
  EXPECT_EQ(once.player->songPosition, 10u);

  Session looping({{on(1, 1)}, {on(2, 2)}}, true, 100000, 1000);
  looping.onEntry = [](Session& session, const Entry&) {
    if (session.notes().size() == 4) session.player->stopRequested = true;
  };
  looping.player->startSequencer();
  looping.waitForEnd();
  EXPECT_EQ(looping.noteNumbers(), (Notes{1, 2, 1, 2}));
  expectDeliveredOnTime(looping.notes(), {1, 1, 1, 1});
}

TEST(Sequencer, APassThatTakesNoTimeIsPlayedOnceThenBlocksKeepRendering) {
  Session s({{on(0, 1), on(0, 2)}, {on(0, 3)}}, true, 20);
  s.player->startSequencer();
  waitFor([&] { return s.device->exhausted.load(); });
  s.player->stopSequencer();
  EXPECT_EQ(s.noteNumbers(), (Notes{1, 2, 3}));
  EXPECT_EQ(s.device->blocks, 20);
  EXPECT_FALSE(s.player->running);
}

TEST(Sequencer, AStopDuringAWaitStillDeliversTheCutShortEvent) {
  Session s({{on(1, 1), on(100, 2), on(1, 3)}}, true, 5);
  s.player->startSequencer();
  waitFor([&] { return s.device->exhausted.load(); });
  s.player->stopSequencer();
  EXPECT_EQ(s.noteNumbers(), (Notes{1, 2}));
  EXPECT_EQ(s.notes()[1].frames, 500);  // delivered when the wait was cut short, far before its time
  EXPECT_EQ(s.player->songPosition, 10u);
  EXPECT_EQ(s.player->song->tracks[0].nextIndex, 2u);
  EXPECT_FALSE(s.player->running);
  EXPECT_EQ(s.device->stops, 2);  // by the ending thread and by stopSequencer
  EXPECT_EQ(s.player->sequencerThread, nullptr);
}

TEST(Sequencer, StartAndStopAreIdempotent) {
  SongPlayer* empty = newPlayer();
  ScriptedDevice* emptyDevice = installScriptedDevice(*empty, 0);
  const int threadsBefore = TestPlatform::threadsCreated;
  empty->startSequencer();  // no song decoded
  empty->stopSequencer();   // not running
  EXPECT_FALSE(empty->running);
  EXPECT_EQ(TestPlatform::threadsCreated, threadsBefore);
  EXPECT_EQ(emptyDevice->primes + emptyDevice->starts + emptyDevice->stops, 0);

  // A device that never has room: the thread waits for the first event until stopped.
  Session s({{on(1, 1)}}, true, 0);
  s.player->startSequencer();
  s.player->startSequencer();
  EXPECT_TRUE(s.player->running);
  EXPECT_EQ(TestPlatform::threadsCreated, threadsBefore + 1);
  EXPECT_EQ(s.device->primes, 1);
  EXPECT_EQ(s.device->starts, 1);
  waitFor([&] { return s.device->exhausted.load(); });  // waiting for the first event
  s.player->stopSequencer();
  s.player->stopSequencer();
  EXPECT_FALSE(s.player->running);
  EXPECT_EQ(s.device->stops, 2);

  // Stopped, it starts again from where the tracks stand: at the end, so the
  // song restarts and the thread waits for its first event again.
  s.device->exhausted = false;
  s.player->startSequencer();
  EXPECT_TRUE(s.player->running);
  EXPECT_EQ(TestPlatform::threadsCreated, threadsBefore + 2);
  waitFor([&] { return s.device->exhausted.load(); });
  s.player->stopSequencer();
  EXPECT_EQ(s.noteNumbers(), (Notes{1, 1}));  // each stop delivered the awaited event
}

TEST(Sequencer, DecodingOrLoadingPresetsStopsARunningSequencer) {
  Session s({{on(1, 1)}}, true, 0);
  s.player->startSequencer();
  const auto image = buildSongImage({{on(1, 5)}});
  s.player->decodeSong(image.data());
  EXPECT_FALSE(s.player->running);
  EXPECT_EQ(s.player->song->tracks[0].events[0].note, 5);

  s.player->startSequencer();
  const std::vector<uint8_t> presets(3367, 0);
  s.player->applyPresets(presets.data());
  EXPECT_FALSE(s.player->running);
}

// The clock follows the 64-bit frame counter past 2^32 clock units (about 49
// days of playback): here the counter starts just below that point.
TEST(Sequencer, ClockStaysExactBeyondThirtyTwoBits) {
  const int64_t start = 188978550000;  // clock 4294967173; 2^32 is reached 123 units later
  ASSERT_LT(clockFromFrames(start), uint64_t{1} << 32);
  Session s({{on(1, 1), on(2, 2), on(3, 3), on(50, 4)}}, false, 100000, 0, start);
  s.player->startSequencer();
  s.waitForEnd();
  EXPECT_EQ(s.noteNumbers(), (Notes{1, 2, 3, 4}));
  EXPECT_GT(clockFromFrames(s.notes().back().frames), uint64_t{1} << 32);
  // The first note is due at once (the clock starts at 0), the others on time.
  EXPECT_EQ(s.notes()[0].frames, start + 100);
  expectDeliveredOnTime(s.notes(), {1, 2, 3, 50}, start);
}

// The sequencer on its own, below the player: a device and a target are all it
// drives. Track 0's first event (1 tick = 5 clock units) is due when the frame
// count reaches 200 (clock 5); track 1's, due at the same tick, follows without a
// block; track 0's note-off 2 ticks later is due at clock 15, first reached at 700
// frames (clock 16; 600 frames give 14).
TEST(Sequencer, HandsEventsToTheTargetsSlotsAtTheirBlocks) {
  Sequencer sequencer(TestPlatform::get());
  ScriptedDevice device(1000);
  RecordingTarget target;
  target.device = &device;
  sequencer.device = &device;
  sequencer.target = &target;
  const std::vector<uint8_t> image = buildSongImage({{on(1, 60, 90), off(2, 60)}, {on(1, 50, 127)}});
  sequencer.decodeSong(image.data());
  device.start();
  Sequencer::sequencerMain(&sequencer);  // looping is off: one pass, on this thread

  using D = RecordingTarget::Delivery;
  const std::vector<D> expected = {{200, 0, true, 60, 90}, {200, 1, true, 50, 127}, {700, 0, false, 60, 0}};
  EXPECT_EQ(target.deliveries, expected);
  EXPECT_TRUE(sequencer.songEnded);
  EXPECT_EQ(device.stops, 1);
  releaseDecodedSong(sequencer.song);
}
