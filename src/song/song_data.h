// The song as a value: 16 tracks of events with the choices the image makes for
// each of them, so that an image read into song data and written back by the
// encoder (song/song_encoder.h) gives the same bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "song/decoded_song.h"

inline constexpr uint16_t kMaxDelta = 32766;  // the largest a two-byte delta code carries

struct SongEvent {
  uint16_t delta = 0;  // ticks since the track's previous event, 0..kMaxDelta
  uint8_t status = kStatusNoteOn;
  uint8_t note = 0;  // 0..127
  uint8_t velocity = 0;
  bool longDelta = false;     // a two-byte delta code for a delta below 128 (above, it always is)
  bool velocityFlag = false;  // velocity 127 as the note byte's flag, without a velocity byte
};

struct SongData {
  uint32_t songLength = 0;  // the sequencer's end position; 5 x the events in a well-formed song
  std::vector<SongEvent> tracks[kTrackCount];
};

// An event in the form the song compiler writes: one-byte deltas below 128, a
// note-on of velocity 127 as the flag, everything else with a velocity byte.
SongEvent plainEvent(uint16_t delta, uint8_t status, uint8_t note, uint8_t velocity);

uint64_t songEventCount(const SongData& song);

// Reads an image into song data, keeping its encoding choices. The image must have
// passed validateSongImage. What the data does not keep: the placing of the track
// blocks (the encoder writes them in track order, one after the other) and bytes
// the tracks do not use.
SongData readSongData(const uint8_t* image, std::size_t size);

inline bool operator==(const SongEvent& a, const SongEvent& b) {
  return a.delta == b.delta && a.status == b.status && a.note == b.note && a.velocity == b.velocity &&
         a.longDelta == b.longDelta && a.velocityFlag == b.velocityFlag;
}
