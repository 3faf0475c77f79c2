// The functions the page's scripts call in the WebAssembly module. One module
// instance plays one song: the scripts make a new instance for another song.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/piece_area.h"
#include "app/run_program.h"
#include "song/preset_table.h"
#include "web/web_player.h"

#define WEB_EXPORT(name) extern "C" __attribute__((export_name(#name)))

namespace {

WebPlayer player;
std::string message;
Piece piece;

}  // namespace

// A block of the module's memory for the scripts to copy input files into (start-up only).
WEB_EXPORT(web_allocate) uint8_t* webAllocate(uint32_t bytes) { return static_cast<uint8_t*>(std::malloc(bytes)); }

WEB_EXPORT(web_release) void webRelease(uint8_t* block) { std::free(block); }

// What songrender would say of the inputs (a null-terminated line), or null when they
// are sound. A zero size stands for the built-in data.
WEB_EXPORT(web_check) const char* webCheck(const uint8_t* song, uint32_t songBytes, const uint8_t* presets,
                                           uint32_t presetBytes) {
  message = WebPlayer::check(song, songBytes, presets, presetBytes);
  return message.empty() ? nullptr : message.c_str();
}

// Start-up: decoding, presets, spectral tables. Null inputs are the built-in data.
WEB_EXPORT(web_load) void webLoad(const uint8_t* song, const uint8_t* presets, int32_t looping) {
  player.load(song, presets, looping != 0);
}

WEB_EXPORT(web_render) int32_t webRender(int32_t frames) { return player.render(frames); }
WEB_EXPORT(web_left) const float* webLeft() { return player.left(); }
WEB_EXPORT(web_right) const float* webRight() { return player.right(); }
WEB_EXPORT(web_pcm) const int16_t* webPcm() { return player.pcm(); }
WEB_EXPORT(web_frames) double webFrames() { return static_cast<double>(player.framesServed()); }
WEB_EXPORT(web_pass_frames) double webPassFrames() { return static_cast<double>(player.passFrames()); }
WEB_EXPORT(web_pass) uint32_t webPass() { return player.pass(); }
WEB_EXPORT(web_notes) const int32_t* webNotes() { return player.notes(); }
WEB_EXPORT(web_note_counts) const uint32_t* webNoteCounts() { return player.noteOnCounts(); }

// A piece as a packed player carries it: `area` starts at its marker (the scripts find
// it in a dropped program). Checked as the player checks its own (null when sound,
// else the one-line fault); then web_piece_* tell where its parts lie.
WEB_EXPORT(web_read_piece) const char* webReadPiece(const uint8_t* area, uint32_t bytes) {
  piece = Piece{};
  message = readPieceArea(area, bytes, piece);
  return message.empty() ? nullptr : message.c_str();
}

// The piece this module carries (the built-in song, presets and title).
WEB_EXPORT(web_builtin_piece) const char* webBuiltinPiece() {
  piece = Piece{};
  message = builtinPiece(piece);
  return message.empty() ? nullptr : message.c_str();
}

WEB_EXPORT(web_piece_song) const uint8_t* webPieceSong() { return piece.song; }
WEB_EXPORT(web_piece_song_bytes) uint32_t webPieceSongBytes() { return static_cast<uint32_t>(piece.songSize); }
WEB_EXPORT(web_piece_presets) const uint8_t* webPiecePresets() { return piece.presets; }
WEB_EXPORT(web_piece_presets_bytes) uint32_t webPiecePresetsBytes() { return static_cast<uint32_t>(kPresetTableBytes); }
WEB_EXPORT(web_piece_title) const char* webPieceTitle() { return piece.title.c_str(); }
