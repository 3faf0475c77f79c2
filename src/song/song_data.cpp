/*
 * Reads song images into song data while keeping how each event was encoded, and builds events in
 * the compiler's plain encoding. Each track block is read in four runs: delta codes up to the end
 * code, then one status byte per event, one note byte per event, and a velocity byte only for
 * events without the flag.
 */
#include "song/song_data.h"

namespace {

uint32_t readUint32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

SongEvent plainEvent(uint16_t delta, uint8_t status, uint8_t note, uint8_t velocity) {
  SongEvent event;
  event.delta = delta;
  event.status = status;
  event.note = note;
  event.velocity = velocity;
  // Only a note-on at 127 takes the flag; a note-off at 127 keeps its velocity byte.
  event.velocityFlag = status == kStatusNoteOn && velocity == 127;
  return event;
}

uint64_t songEventCount(const SongData& song) {
  uint64_t count = 0;
  for (const auto& track : song.tracks) count += track.size();
  return count;
}

SongData readSongData(const uint8_t* image, std::size_t size) {
  SongData song;
  if (size < kSongHeaderBytes) return song;
  song.songLength = readUint32(image);
  for (int t = 0; t < kTrackCount; ++t) {
    std::size_t p = readUint32(image + 4 + 4 * t);
    std::vector<SongEvent>& events = song.tracks[t];
    for (;;) {
      SongEvent event;
      uint16_t raw = image[p++];
      if ((raw & 1) != 0) {
        raw = static_cast<uint16_t>(raw | image[p++] << 8);
        if (raw == kEndDelta) break;
        // Raw 0x0081 holds delta 64, which the single byte 0x80 could have held, so the two-byte
        // choice is kept.
        event.longDelta = raw < 256;  // a two-byte code the delta did not need
      }
      event.delta = static_cast<uint16_t>(raw >> 1);
      events.push_back(event);
    }
    for (SongEvent& event : events) event.status = image[p++];
    for (SongEvent& event : events) {
      event.note = image[p] & 0x7F;
      event.velocityFlag = (image[p++] & kNoteFullVelocity) != 0;
    }
    for (SongEvent& event : events) event.velocity = event.velocityFlag ? 127 : image[p++];
  }
  return song;
}
