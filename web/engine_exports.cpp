// The functions the page's scripts call in the WebAssembly module. One module
// instance plays one song: the scripts make a new instance for another song.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "web/web_player.h"

#define WEB_EXPORT(name) extern "C" __attribute__((export_name(#name)))

namespace {

WebPlayer player;
std::string message;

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
