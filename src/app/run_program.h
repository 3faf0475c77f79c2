// The program's start-up sequence, shared by the player and the offline renderer.
#pragma once
#include <cstdint>
#include <string>

#include "app/piece_area.h"
#include "app/song_player.h"
#include "audio/platform.h"

// Creates the player on the heap: the device and the 16 instruments, registered
// in slot order. The player is never destroyed.
SongPlayer* createPlayer(const Platform& platform);

// Start-up steps 2 to 6 on a created player: decodes the song image, applies the
// preset table, enables looping, opens the output (1000 ms buffer for the
// platform's foreground window) and builds the spectral wavetables the presets
// call for. Both inputs are trusted: validate images from outside first
// (validateSongImage, validatePresetTable). Playback starts with startSequencer.
void loadAndOpen(SongPlayer& player, const uint8_t* songImage, const uint8_t* presetTable);

// Exit code of a player whose piece data is damaged (it plays nothing).
inline constexpr uint32_t kExitDamagedPiece = 2;

// The whole start-up with the piece the program carries (its song, presets and
// title; see app/piece_area.h), then the control dialog. Returns the process exit
// code: 1 when the dialog ended with OK, otherwise 0; when the piece's data is
// damaged, a message and kExitDamagedPiece, without playing. Nothing is stopped or
// freed: the caller ends the process at once.
uint32_t runProgram(const Platform& platform);

// The piece the program carries, checked; an empty string, or what is damaged.
std::string builtinPiece(Piece& piece);

// The same start-up and dialog with a given song image and preset table, both
// already validated (validateSongImage, validatePresetTable).
uint32_t runPiece(const Platform& platform, const uint8_t* songImage, const uint8_t* presetTable);
