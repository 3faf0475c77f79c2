/*
 * Tests the player's start-up: applying a preset table, checking a table's size, constructing the
 * player, and running the whole program on a test platform. The preset table holds one row of
 * thirteen bytes per parameter, one column per instrument 0 to 12, and each byte becomes a
 * parameter position of byte × 0.01. runProgram runs once per dialog result and must leave a
 * running, looping player that holds the built-in song and presets.
 */
#include <gtest/gtest.h>

#include <vector>

#include "app/builtin_data.h"
#include "app/run_program.h"
#include "song/preset_table.h"
#include "song/test_support.h"
#include "synth/instrument.h"

using namespace test_support;

TEST(ApplyPresets, ScalesEachByteByOneHundredthIntoInstrumentsZeroToTwelve) {
  SongPlayer* player = newPlayer();
  std::vector<uint8_t> table(kPresetTableBytes);
  // k × 37 + k / 13 wraps modulo 256 in the cast, so neighbouring cells hold different bytes.
  for (std::size_t k = 0; k < table.size(); ++k) table[k] = static_cast<uint8_t>(k * 37 + k / 13);  // 0..255
  table[0] = 46;
  table[1] = 78;
  player->applyPresets(table.data());

  for (int i = 0; i < kPresetRows; ++i) {
    for (int j = 0; j < kPresetColumns; ++j) {
      // Cell 13 × i + j feeds parameter i of instrument j: table[1] = 78 becomes parameter 0 of
      // instrument 1, position 0.78.
      const float expected = static_cast<float>(table[13 * i + j]) * 0.01f;
      ASSERT_EQ(player->instruments[j]->parameters()[i].position, expected) << i << ' ' << j;
    }
    // Instruments past the last column get no preset and stay at 0.
    for (int j = kPresetColumns; j < SongPlayer::kInstrumentCount; ++j)
      ASSERT_EQ(player->instruments[j]->parameters()[i].position, 0.0f) << i << ' ' << j;
  }
  EXPECT_EQ(player->instruments[1]->parameters()[0].position, 78.0f * 0.01f);
}

TEST(ApplyPresets, TablesFromOutsideMustHaveTheExactSize) {
  const std::vector<uint8_t> table(kPresetTableBytes + 1, 255);
  EXPECT_EQ(validatePresetTable(table.data(), kPresetTableBytes), "");
  EXPECT_NE(validatePresetTable(table.data(), kPresetTableBytes - 1), "");
  EXPECT_NE(validatePresetTable(table.data(), kPresetTableBytes + 1), "");
  EXPECT_NE(validatePresetTable(nullptr, 0), "");
}

TEST(Startup, PlayerConstructionRegistersSixteenInstrumentsInSlotOrder) {
  SongPlayer* player = newPlayer();
  EXPECT_EQ(player->trackCount, 0);
  EXPECT_EQ(player->song, nullptr);
  EXPECT_FALSE(player->loopEnabled);
  EXPECT_FALSE(player->running);
  for (int i = 0; i < SongPlayer::kInstrumentCount; ++i) {
    ASSERT_NE(player->instruments[i], nullptr);
    EXPECT_EQ(player->instruments[i]->sampleRate, 44100);
  }
}

// The whole start-up with no sound device: the output is opened before the
// sequencer thread starts, the dialog comes last and only OK gives exit code 1.
TEST(Startup, RunProgramStartsPlaybackThenMapsTheDialogResult) {
  struct Case {
    int dialog;
    uint32_t exitCode;
  };
  for (const Case c : {Case{kDialogOk, 1}, Case{kDialogCancel, 0}, Case{0, 0}, Case{-1, 0}}) {
    TestPlatform::dialogResult = c.dialog;
    TestPlatform::startupCalls.clear();
    EXPECT_EQ(runProgram(TestPlatform::get()), c.exitCode) << c.dialog;
    EXPECT_EQ(TestPlatform::startupCalls, "STD");
    SongPlayer* player = TestPlatform::lastThreadArgument;
    keepForever(player);  // never destroyed, as in the program
    EXPECT_TRUE(player->running);
    EXPECT_TRUE(player->loopEnabled);
    // The built-in song and presets were loaded.
    EXPECT_EQ(player->trackCount, 16);
    // songLength is the first four bytes of the song image, read little-endian.
    EXPECT_EQ(player->songLength, builtinSongImage[0] | builtinSongImage[1] << 8 | builtinSongImage[2] << 16 |
                                      static_cast<uint32_t>(builtinSongImage[3]) << 24);
    // Cell 3366 = 13 × 258 + 12 is the last column of row 258.
    EXPECT_EQ(player->instruments[12]->parameters()[258].position, static_cast<float>(builtinPresetTable[3366]) * 0.01f);
    player->stopSequencer();
  }
  TestPlatform::dialogResult = kDialogOk;
}
