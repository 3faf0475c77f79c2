// The built-in song image and preset table reproduce their summary figures: the
// image decoded with the real decoder, one pass timed by the real sequencer, and
// the table's byte statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

#include "app/builtin_data.h"
#include "song/decoded_song.h"
#include "song/preset_table.h"
#include "song/test_support.h"

using namespace test_support;

namespace {

// Expected per track: event count, sum of reload deltas, and lowest and highest note number.
struct TrackFigures {
  uint32_t events;
  uint32_t deltaSum;
  int lowestNote;  // -1 for an empty track
  int highestNote;
};

// One row per track in track order; the last three tracks are empty.
constexpr std::array<TrackFigures, kTrackCount> kTrackFigures{{
    {1240, 39328, 34, 72},
    {966, 35584, 53, 89},
    {1040, 39360, 56, 90},
    {64, 38912, 39, 54},
    {1372, 39424, 46, 87},
    {628, 39424, 57, 59},
    {1608, 39424, 57, 60},
    {324, 36064, 59, 59},
    {1242, 39328, 34, 51},
    {208, 39424, 57, 62},
    {216, 39984, 41, 60},
    {288, 24032, 63, 85},
    {238, 38304, 51, 75},
    {0, 0, -1, -1},
    {0, 0, -1, -1},
    {0, 0, -1, -1},
}};

// Each track's start in the image, as read from the header after its first word.
constexpr std::array<uint32_t, kTrackCount> kOffsets{68,    4414,  7858,  12046, 12307, 17237, 19485, 25429,
                                                     26647, 31359, 32178, 33032, 34047, 34914, 34916, 34918};

// Little-endian; p[3] is widened before its shift so the top byte does not go through a signed
// int.
uint32_t readUint32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

SongPlayer* playerWithBuiltinSong() {
  SongPlayer* player = newPlayer();
  player->decodeSong(builtinSongImage);
  return player;
}

TEST(BuiltinSong, HeaderAndSize) {
  // The header is one length word plus 16 offsets, 4 + 4 × 16 = 68 bytes, which is where the first
  // track starts.
  ASSERT_EQ(builtinSongImageSize, 34920u);
  EXPECT_TRUE(validateSongImage(builtinSongImage, builtinSongImageSize).empty());
  EXPECT_EQ(readUint32(builtinSongImage), 47170u);
  for (int t = 0; t < kTrackCount; ++t) EXPECT_EQ(readUint32(builtinSongImage + 4 + 4 * t), kOffsets[t]) << t;
}

TEST(BuiltinSong, DecodedTracksMatchTheirFigures) {
  const SongPlayer* player = playerWithBuiltinSong();
  ASSERT_NE(player->song, nullptr);
  EXPECT_EQ(player->songLength, 47170u);
  uint32_t total = 0;
  for (int t = 0; t < kTrackCount; ++t) {
    const Track& track = player->song->tracks[t];
    const TrackFigures& want = kTrackFigures[t];
    ASSERT_EQ(track.eventCount, want.events) << "track " << t;
    uint32_t sum = 0;
    int lowest = -1, highest = -1;
    for (uint32_t i = 0; i < track.eventCount; ++i) {
      const NoteEvent& e = track.events[i];
      sum += e.reloadDelta;
      // Nothing has played yet, so each countdown still equals its reload value.
      EXPECT_EQ(e.delta, e.reloadDelta);
      // Lowest starts at -1 so the first event sets it; an empty track keeps -1, as its figures
      // expect.
      lowest = lowest < 0 ? e.note : std::min<int>(lowest, e.note);
      highest = std::max<int>(highest, e.note);
    }
    EXPECT_EQ(sum, want.deltaSum) << "track " << t;
    EXPECT_EQ(lowest, want.lowestNote) << "track " << t;
    EXPECT_EQ(highest, want.highestNote) << "track " << t;
    // Each track ends with one extra event at index eventCount carrying kEndDelta.
    EXPECT_EQ(track.events[track.eventCount].reloadDelta, kEndDelta);
    total += track.eventCount;
  }
  EXPECT_EQ(total, 9434u);
  // 5 × 9434 = 47170, the song length in the header.
  EXPECT_EQ(player->songLength, 5 * total);
}

// Every note-on is closed by a later note-off of the same note in the same track,
// no note starts again while it sounds, every note-off stores an explicit velocity
// byte 0, and the only silent note-on is in track 10.
TEST(BuiltinSong, NotesAreBalancedAndOffsCarryVelocityZero) {
  const SongPlayer* player = playerWithBuiltinSong();
  int silentOns = 0;
  for (int t = 0; t < kTrackCount; ++t) {
    const Track& track = player->song->tracks[t];
    // The raw note bytes follow the delta and status sections.
    const uint8_t* p = builtinSongImage + kOffsets[t];
    // Walks the delta section: a byte with its low bit clear is a whole delta; with it set, the
    // next byte completes a 16-bit little-endian value, and kEndDelta ends the section.
    while (true) {
      const uint8_t first = *p++;
      if ((first & 1) == 0) continue;
      if ((first | *p++ << 8) == kEndDelta) break;
    }
    // Skips the status section, one byte per event.
    const uint8_t* noteBytes = p + track.eventCount;
    // A note missing from the map reads as not sounding.
    std::map<int, bool> sounding;
    uint32_t ons = 0;
    for (uint32_t i = 0; i < track.eventCount; ++i) {
      const NoteEvent& e = track.events[i];
      if (e.status == kStatusNoteOn) {
        EXPECT_FALSE(sounding[e.note]) << "track " << t << " event " << i;
        sounding[e.note] = true;
        ++ons;
        if (e.velocity == 0) {
          EXPECT_EQ(t, 10);
          ++silentOns;
        }
      } else {
        ASSERT_EQ(e.status, kStatusNoteOff) << "track " << t << " event " << i;
        EXPECT_TRUE(sounding[e.note]) << "track " << t << " event " << i;
        sounding[e.note] = false;
        EXPECT_EQ(noteBytes[i] & kNoteFullVelocity, 0) << "track " << t << " event " << i;
        EXPECT_EQ(e.velocity, 0) << "track " << t << " event " << i;
      }
    }
    for (const auto& [note, on] : sounding) EXPECT_FALSE(on) << "track " << t << " note " << note;
    // Ons and offs come in equal numbers in every track.
    EXPECT_EQ(2 * ons, track.eventCount) << "track " << t;
  }
  EXPECT_EQ(silentOns, 1);
}

// One pass through the real sequencer, with a device that renders whenever asked,
// lasts exactly 8878100 frames: the clock rounding of every wait included.
TEST(BuiltinSong, OnePassLasts8878100Frames) {
  SongPlayer* player = playerWithBuiltinSong();
  ScriptedDevice* device = installScriptedDevice(*player, 10'000'000);
  player->startSequencer();
  // Waits for the sequencer to stop on its own, then joins its thread and clears the handle.
  waitFor([&] { return !player->running; });
  TestPlatform::get().joinThread(player->sequencerThread);
  player->sequencerThread = nullptr;
  EXPECT_EQ(player->songPosition, 47170u);
  EXPECT_TRUE(player->songEnded);
  EXPECT_EQ(device->frames, 8878100);
}

TEST(BuiltinPresets, TableFigures) {
  ASSERT_EQ(builtinPresetTableSize, kPresetTableBytes);
  const uint8_t* table = builtinPresetTable;
  int sameRows = 0, zeroRows = 0, zeros = 0, hundreds = 0, fifties = 0;
  for (int row = 0; row < kPresetRows; ++row) {
    const uint8_t* r = table + kPresetColumns * row;
    bool same = true;
    for (int j = 0; j < kPresetColumns; ++j) {
      EXPECT_LE(r[j], 100) << "row " << row << " instrument " << j;
      same = same && r[j] == r[0];
      zeros += r[j] == 0;
      hundreds += r[j] == 100;
      fifties += r[j] == 50;
    }
    sameRows += same;
    // Counts the uniform rows whose value is zero.
    zeroRows += same && r[0] == 0;
  }
  EXPECT_EQ(sameRows, 167);
  EXPECT_EQ(zeroRows, 112);
  // 167 + 92 = 259 rows in the table.
  EXPECT_EQ(kPresetRows - sameRows, 92);
  EXPECT_EQ(zeros, 1944);
  EXPECT_EQ(hundreds, 484);
  EXPECT_EQ(fifties, 323);

  // Spot checks: row 0 and row 4 by their full contents, and row 2 at 60 in every column.
  const std::array<uint8_t, kPresetColumns> row0{46, 78, 67, 66, 39, 82, 63, 50, 65, 65, 63, 80, 68};
  const std::array<uint8_t, kPresetColumns> row4{6, 0, 0, 0, 18, 0, 0, 0, 0, 0, 0, 0, 0};
  for (int j = 0; j < kPresetColumns; ++j) {
    EXPECT_EQ(table[j], row0[j]) << j;
    EXPECT_EQ(table[2 * kPresetColumns + j], 60) << j;
    EXPECT_EQ(table[4 * kPresetColumns + j], row4[j]) << j;
  }
}

}  // namespace
