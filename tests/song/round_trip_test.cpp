// The song compiler's round trip: tests/song/round_trip_song.txt is compiled at
// build time (patterns, a chord, a rest, a transposition, swing, a long gap, a
// padded velocity byte) and decoded here with the real decoder.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "song/decoded_song.h"
#include "song/test_support.h"

extern const uint8_t roundTripSongImage[];
extern const std::size_t roundTripSongImageSize;

using namespace test_support;

namespace {

struct Expected {
  uint16_t delta;
  uint8_t status;
  uint8_t note;
  uint8_t velocity;
};

void expectTrack(const Track& track, const std::vector<Expected>& events, int t) {
  ASSERT_EQ(track.eventCount, events.size()) << "track " << t;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const NoteEvent& e = track.events[i];
    EXPECT_EQ(e.reloadDelta, events[i].delta) << "track " << t << " event " << i;
    EXPECT_EQ(e.status, events[i].status) << "track " << t << " event " << i;
    EXPECT_EQ(e.note, events[i].note) << "track " << t << " event " << i;
    EXPECT_EQ(e.velocity, events[i].velocity) << "track " << t << " event " << i;
  }
}

TEST(SongCompiler, RoundTripThroughTheDecoder) {
  ASSERT_EQ(roundTripSongImageSize, 186u);
  ASSERT_TRUE(validateSongImage(roundTripSongImage, roundTripSongImageSize).empty());
  SongPlayer* player = newPlayer();
  player->decodeSong(roundTripSongImage);
  EXPECT_EQ(player->songLength, 110u);

  constexpr uint8_t on = kStatusNoteOn, off = kStatusNoteOff;
  // riff at bar 0; riff up a tone at bar 1 (swing: the chord's offs at tick 69 lead up
  // to an odd step, so they come a tick late); riff again at bar 12, after a gap of
  // 411 ticks (a two-byte delta code).
  expectTrack(player->song->tracks[0],
              {{0, on, 60, 127},  {18, off, 60, 0}, {2, on, 64, 100},  {0, on, 67, 100}, {8, off, 64, 0},
               {0, off, 67, 0},   {12, on, 62, 127}, {18, off, 62, 0}, {2, on, 66, 100},  {0, on, 69, 100},
               {9, off, 66, 0},   {0, off, 69, 0},  {411, on, 60, 127}, {18, off, 60, 0}, {2, on, 64, 100},
               {0, on, 67, 100},  {9, off, 64, 0},  {0, off, 67, 0}},
              0);
  expectTrack(player->song->tracks[3], {{0, on, 57, 127}, {5, off, 57, 0}, {15, on, 57, 43}, {5, off, 57, 0}}, 3);
  for (int t = 0; t < kTrackCount; ++t) {
    if (t == 0 || t == 3) continue;
    EXPECT_EQ(player->song->tracks[t].eventCount, 0u) << t;
  }

  // Byte-level choices: the first note-on of track 0 stores its 127 as a byte (to
  // reach the expected size), the later ones as the note's flag bit.
  const uint8_t* track0 = roundTripSongImage + 68;
  const uint8_t* notes = track0 + 19 + 2 + 18;
  EXPECT_EQ(notes[0], 60);
  EXPECT_EQ(notes[6], 62 | kNoteFullVelocity);
  EXPECT_EQ(notes[18], 127);  // the velocity section starts with the explicit 127
}

}  // namespace
