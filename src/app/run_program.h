// The program's start-up sequence, shared by the player and the offline renderer.
#pragma once
#include <cstdint>

#include "app/song_player.h"
#include "platform/platform.h"

// Creates the player on the heap: the device and the 16 instruments, registered
// in slot order. The player is never destroyed.
SongPlayer* createPlayer(const Platform& platform);

// Start-up steps 2 to 6 on a created player: decodes the song image, applies the
// preset table, enables looping, opens the output (1000 ms buffer for the
// platform's foreground window) and builds the spectral wavetables the presets
// call for. Both inputs are trusted: validate images from outside first
// (validateSongImage, validatePresetTable). Playback starts with startSequencer.
void loadAndOpen(SongPlayer& player, const uint8_t* songImage, const uint8_t* presetTable);

// The whole start-up with the built-in song and presets, then the control dialog.
// Returns the process exit code: 1 when the dialog ended with OK, otherwise 0.
// Nothing is stopped or freed: the caller ends the process at once.
uint32_t runProgram(const Platform& platform);
