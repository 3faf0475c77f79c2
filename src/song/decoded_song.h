// The decoded song: 16 tracks of fixed-size note events.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct NoteEvent {
  uint16_t delta;        // ticks still to wait; lowered while other tracks deliver
  uint16_t reloadDelta;  // the delta as decoded
  uint8_t status;        // 144 note-on, 128 note-off
  uint8_t note;
  uint8_t velocity;
};

struct Track {
  uint32_t eventCount;
  uint32_t nextIndex;
  NoteEvent* events;  // eventCount + 1 records, the last one the end entry
};

struct DecodedSong {
  Track* tracks;        // 16
  uint32_t songLength;  // the sequencer's end position, from the image's header
};

inline constexpr int kTrackCount = 16;
inline constexpr uint16_t kEndDelta = 0xFFFF;

// Layout of a song image (little-endian): songLength, then 16 track offsets,
// then per track a delta section closed by the end code FF FF, a status
// section, a note section and a velocity section.
inline constexpr std::size_t kSongHeaderBytes = 4 + 4 * kTrackCount;
inline constexpr uint8_t kStatusNoteOn = 144;
inline constexpr uint8_t kStatusNoteOff = 128;
inline constexpr uint8_t kNoteFullVelocity = 0x80;  // note-byte flag: velocity 127, no velocity byte

// The most events an image from outside may decode to, over all tracks (tracks may
// share one section, so a small image can ask for 16 times its events): 2^24
// events take 128 MiB decoded. The built-in song has 9434.
inline constexpr std::size_t kMaxSongEvents = std::size_t{1} << 24;

// Checks an image from outside the program before it is decoded: every offset and
// section inside the image, end codes present, at most kMaxSongEvents events in
// all. Returns an empty string when the image is sound, otherwise a one-line
// description of the fault.
std::string validateSongImage(const uint8_t* image, std::size_t size);

// Decodes a trusted image (validateSongImage first for images from outside) into
// a new song; release it with releaseDecodedSong.
DecodedSong* decodeSongImage(const uint8_t* image);

// Releases a decoded song and its tracks' events (null is ignored).
void releaseDecodedSong(DecodedSong* song);
