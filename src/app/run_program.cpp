/*
 * Starts the program: a heap player is loaded with the built-in song and presets, its sequencer is
 * started, and the control dialog's OK result becomes exit code 1, anything else 0.
 */
#include "app/run_program.h"

#include "app/builtin_data.h"

SongPlayer* createPlayer(const Platform& platform) { return new SongPlayer(platform); }

void loadAndOpen(SongPlayer& player, const uint8_t* songImage, const uint8_t* presetTable) {
  player.decodeSong(songImage);
  player.applyPresets(presetTable);
  player.enableLooping();
  player.openOutput();
  player.buildSpectralTables();
  player.prepareEffects();
}

uint32_t runProgram(const Platform& platform) {
  SongPlayer* player = createPlayer(platform);
  loadAndOpen(*player, builtinSongImage, builtinPresetTable);
  // The sequencer starts only after loadAndOpen has finished every preparation step.
  player->startSequencer();
  return platform.runDialog() == kDialogOk ? 1 : 0;
}
