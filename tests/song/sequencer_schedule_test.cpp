// The schedule against the sequencer thread itself: the thread runs on a scripted
// device with a recording target, and the schedule, stepped on a frame count, must
// give the same deliveries at the same frames, end where the thread ends and stop
// delivering where the thread renders blocks only.
#include "song/sequencer_schedule.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "song/sequencer.h"
#include "song/test_support.h"

using namespace test_support;

namespace {

using Delivered = RecordingTarget::Delivery;

constexpr int64_t kBlockLimit = 3000;  // the thread is stopped at this block
constexpr int64_t kFrameLimit = kBlockLimit * 100;

// How the song is played: once, looping until the thread is stopped, or `passes`
// passes with looping ended during the pass before the last, as songrender does.
struct Playing {
  bool looping;
  uint64_t passes;  // 0: as the looping flag says
};

struct ThreadRun {
  std::vector<Delivered> deliveries;  // those before kFrameLimit
  bool endedByItself;
  int64_t endFrames;
};

struct PassEnd {
  Sequencer* sequencer;
  ScriptedDevice* device;
  int64_t clearAfterFrames;
};

ThreadRun runThread(const std::vector<uint8_t>& image, const Playing& playing) {
  Sequencer sequencer(TestPlatform::get());
  ScriptedDevice device(kBlockLimit + 10);
  RecordingTarget target;
  target.device = &device;
  sequencer.device = &device;
  sequencer.target = &target;
  sequencer.decodeSong(image.data());
  sequencer.loopEnabled = playing.looping || playing.passes > 1;
  PassEnd passEnd{&sequencer, &device, 0};
  if (playing.passes > 1) {
    passEnd.clearAfterFrames = framesOfPasses(sequencer, playing.passes - 2);
    sequencer.observer = [](void* data, int32_t track, int32_t, int32_t, float) {
      auto& end = *static_cast<PassEnd*>(data);
      if (track == -1 && end.device->frames > end.clearAfterFrames) end.sequencer->loopEnabled = false;
    };
    sequencer.observerData = &passEnd;
  }
  device.onBlock = [&] {
    if (device.blocks == kBlockLimit) sequencer.stopRequested = true;
  };
  device.start();
  Sequencer::sequencerMain(&sequencer);

  ThreadRun run{{}, !sequencer.stopRequested, device.frames};
  // A stop cuts the last wait short: what comes at the limit is not on time.
  for (const Delivered& d : target.deliveries)
    if (d.frames < kFrameLimit) run.deliveries.push_back(d);
  releaseDecodedSong(sequencer.song);
  return run;
}

void expectScheduleIsTheThreads(const std::vector<uint8_t>& image, const Playing& playing, const char* name) {
  SCOPED_TRACE(testing::Message() << name << (playing.looping ? ", looping" : "") << ", passes " << playing.passes);
  const ThreadRun thread = runThread(image, playing);

  Sequencer sequencer(TestPlatform::get());
  sequencer.decodeSong(image.data());
  sequencer.loopEnabled = playing.looping;
  SequencerSchedule schedule(sequencer, playing.passes);
  std::vector<Delivered> deliveries;
  SequencerSchedule::Delivery d;
  while (schedule.next(kFrameLimit - 1, d)) {
    ASSERT_LT(d.frame, kFrameLimit);
    if (d.event.status == kStatusNoteOn)
      deliveries.push_back({d.frame, d.slot, true, d.event.note, d.event.velocity});
    else if (d.event.status == kStatusNoteOff)
      deliveries.push_back({d.frame, d.slot, false, d.event.note, 0});
  }
  EXPECT_EQ(deliveries, thread.deliveries);
  EXPECT_EQ(schedule.finished(), thread.endedByItself);
  if (thread.endedByItself) {
    EXPECT_EQ(schedule.frames(), thread.endFrames);
    if (playing.passes > 0) {
      EXPECT_EQ(framesOfPasses(sequencer, playing.passes), thread.endFrames);
    }
  }
  releaseDecodedSong(sequencer.song);
}

}  // namespace

TEST(SequencerSchedule, DeliversWhatTheThreadDeliversAtTheSameFrames) {
  std::mt19937 random(29);
  const auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  struct Song {
    const char* name;
    std::vector<std::vector<TestEvent>> tracks;
    uint32_t songLength = 0;  // 0: 5 x the events
  };
  std::vector<Song> songs = {
      {"same tick", {{on(2, 10), on(0, 11)}, {on(2, 20)}, {on(1, 30), on(1, 31)}}},
      {"offs, velocity 0, other statuses", {{on(1, 60, 0), off(1, 60), {1, 0xA0, 61, 5}, on(1, 62, 127)}, {}, {on(3, 70, 1)}}},
      {"cut short by the length", {{on(1, 1), on(1, 2), on(1, 3)}, {on(2, 4)}}, 10},
      {"tracks run out first", {{on(1, 1)}, {on(2, 2)}}, 1000},
      {"a pass that takes no time", {{on(0, 1), on(0, 2)}, {on(0, 3)}}},
      {"long waits", {{on(0, 1), on(700, 2), off(0, 1)}, {on(1000, 3), off(1, 3)}}},
  };
  for (int n = 0; n < 6; ++n) {
    Song song{"random", {}};
    for (int t = 0; t < kTrackCount; ++t) {
      std::vector<TestEvent> track(below(8));
      for (TestEvent& e : track)
        e = {static_cast<uint16_t>(below(3) == 0 ? 0 : below(60)), static_cast<uint8_t>(below(3) ? 144 : 128),
             static_cast<uint8_t>(below(128)), static_cast<uint8_t>(below(128))};
      song.tracks.push_back(track);
    }
    songs.push_back(song);
  }
  for (const Song& song : songs) {
    const std::vector<uint8_t> image = buildSongImage(song.tracks, song.songLength);
    for (const Playing playing : {Playing{false, 0}, Playing{true, 0}, Playing{false, 1}, Playing{true, 3}})
      expectScheduleIsTheThreads(image, playing, song.name);
  }
}

// Stepped block by block, as the browser steps it, the schedule gives what it gives
// in one go, and holds an event back until its frame is asked for.
TEST(SequencerSchedule, SteppedBlockByBlockGivesTheSameDeliveries) {
  const std::vector<uint8_t> image = buildSongImage({{on(1, 1), off(3, 1), on(0, 2)}, {on(2, 3)}});
  Sequencer whole(TestPlatform::get());
  Sequencer stepped(TestPlatform::get());
  whole.decodeSong(image.data());
  stepped.decodeSong(image.data());
  whole.loopEnabled = true;
  stepped.loopEnabled = true;
  SequencerSchedule all(whole);
  SequencerSchedule blocks(stepped);
  SequencerSchedule::Delivery d;
  std::vector<int64_t> expected, got;
  while (all.next(20000 - 1, d)) expected.push_back(d.frame * 100 + d.event.note);
  for (int64_t frame = 0; frame < 20000; frame += 100) {
    while (blocks.next(frame, d)) {
      EXPECT_EQ(d.frame, frame);
      got.push_back(d.frame * 100 + d.event.note);
    }
  }
  EXPECT_EQ(got, expected);
  EXPECT_GT(expected.size(), 4u * 10);  // passes of about 1100 frames
  EXPECT_EQ(blocks.pass(), all.pass());
  releaseDecodedSong(whole.song);
  releaseDecodedSong(stepped.song);
}
