// The song image encoder: the built-in image read into song data and written
// again gives the same bytes; random images with every encoding choice round-trip
// and decode, with the player's own decoder, to the events they were made from;
// what the format cannot hold is refused.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "app/builtin_data.h"
#include "song/song_data.h"
#include "song/song_encoder.h"
#include "song/test_support.h"

using namespace test_support;

namespace {

void expectDecodesTo(const std::vector<uint8_t>& image, const SongData& song) {
  static SongPlayer* player = newPlayer();
  const std::vector<uint8_t> exact(image);
  player->decodeSong(exact.data());
  EXPECT_EQ(player->songLength, song.songLength);
  for (int t = 0; t < kTrackCount; ++t) {
    const Track& track = player->song->tracks[t];
    ASSERT_EQ(track.eventCount, song.tracks[t].size()) << "track " << t;
    for (uint32_t m = 0; m < track.eventCount; ++m) {
      const NoteEvent& got = track.events[m];
      const SongEvent& want = song.tracks[t][m];
      ASSERT_TRUE(got.reloadDelta == want.delta && got.status == want.status && got.note == want.note &&
                  got.velocity == want.velocity)
          << "track " << t << " event " << m;
    }
  }
}

SongData randomSong(std::mt19937& random) {
  SongData song;
  const auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  uint64_t events = 0;
  for (auto& track : song.tracks) {
    const uint32_t count = below(4) == 0 ? 0 : below(60);
    for (uint32_t m = 0; m < count; ++m) {
      SongEvent event;
      // Small, edge and large deltas; every status byte; velocities up to 255.
      const uint32_t kind = below(4);
      event.delta = static_cast<uint16_t>(kind == 0 ? 0 : kind == 1 ? below(128) : kind == 2 ? 127 + below(3)
                                                                                    : below(kMaxDelta + 1));
      event.status = static_cast<uint8_t>(below(3) == 0 ? below(256) : below(2) ? kStatusNoteOn : kStatusNoteOff);
      event.note = static_cast<uint8_t>(below(128));
      event.velocity = static_cast<uint8_t>(below(3) == 0 ? 127 : below(256));
      event.longDelta = event.delta < 128 && below(4) == 0;
      event.velocityFlag = event.velocity == 127 && below(2) == 0;
      track.push_back(event);
    }
    events += count;
  }
  song.songLength = below(5) == 0 ? static_cast<uint32_t>(random()) : static_cast<uint32_t>(5 * events);
  return song;
}

}  // namespace

TEST(SongEncoder, BuiltinImageReadAndWrittenAgainIsTheSameBytes) {
  const std::vector<uint8_t> builtin(builtinSongImage, builtinSongImage + builtinSongImageSize);
  ASSERT_TRUE(validateSongImage(builtin.data(), builtin.size()).empty());
  const SongData song = readSongData(builtin.data(), builtin.size());
  EXPECT_EQ(songEventCount(song), 9434u);
  std::vector<uint8_t> image;
  ASSERT_EQ(encodeSongImage(song, image), "");
  EXPECT_EQ(image, builtin);
  expectDecodesTo(image, song);

  // The compiler's choices: every delta in its shortest code, and some velocity-127
  // note-ons stored with a byte (to give each track its size).
  int explicit127 = 0;
  for (const auto& track : song.tracks)
    for (const SongEvent& e : track) {
      EXPECT_FALSE(e.longDelta);
      explicit127 += e.status == kStatusNoteOn && e.velocity == 127 && !e.velocityFlag;
    }
  EXPECT_GT(explicit127, 0);
}

TEST(SongEncoder, RandomImagesRoundTrip) {
  std::mt19937 random(20261213);
  for (int round = 0; round < 200; ++round) {
    const SongData song = randomSong(random);
    std::vector<uint8_t> image;
    ASSERT_EQ(encodeSongImage(song, image), "");
    ASSERT_EQ(validateSongImage(image.data(), image.size()), "") << "round " << round;
    const SongData again = readSongData(image.data(), image.size());
    for (int t = 0; t < kTrackCount; ++t) ASSERT_EQ(again.tracks[t], song.tracks[t]) << "round " << round;
    ASSERT_EQ(again.songLength, song.songLength);
    std::vector<uint8_t> second;
    ASSERT_EQ(encodeSongImage(again, second), "");
    ASSERT_EQ(second, image) << "round " << round;
    if (round % 20 == 0) expectDecodesTo(image, song);
  }
}

TEST(SongEncoder, WhatTheFormatCannotHoldIsRefused) {
  struct Case {
    SongEvent event;
    const char* message;
  };
  const Case cases[] = {
      {{32767, kStatusNoteOn, 60, 100, false, false}, "track 3 event 1: delta 32767 is above 32766"},
      {{0, kStatusNoteOn, 128, 100, false, false}, "track 3 event 1: note 128 is above 127"},
      {{0, kStatusNoteOn, 60, 100, false, true}, "track 3 event 1: velocity 100 cannot be stored as the velocity-127 flag"},
  };
  for (const Case& c : cases) {
    SongData song;
    song.tracks[3] = {plainEvent(kMaxDelta, kStatusNoteOn, 60, 127), c.event};
    std::vector<uint8_t> image{1, 2, 3};
    EXPECT_EQ(encodeSongImage(song, image), c.message);
  }
  // The largest delta in a two-byte code, and a long code for a small delta.
  SongData song;
  song.tracks[0] = {plainEvent(kMaxDelta, kStatusNoteOn, 60, 127), {5, kStatusNoteOff, 60, 0, true, false}};
  song.songLength = 10;
  std::vector<uint8_t> image;
  ASSERT_EQ(encodeSongImage(song, image), "");
  const std::vector<uint8_t> track0(image.begin() + kSongHeaderBytes, image.begin() + kSongHeaderBytes + 11);
  EXPECT_EQ(track0, (std::vector<uint8_t>{0xFD, 0xFF, 0x0B, 0x00, 0xFF, 0xFF, 0x90, 0x80, 0x80 | 60, 60, 0}));
}
