// Decodes the song image into 16 tracks of note events, and checks images that
// come from outside the program before they are decoded.
#include <string>

#include "song/decoded_song.h"

namespace {

uint32_t readUint32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

uint32_t trackOffset(const uint8_t* image, int track) { return readUint32(image + 4 + 4 * track); }

// Reads one delta code at p and moves p past it; returns the raw code
// (0xFFFF is the end code). Bit 0 of the first byte marks a two-byte code.
uint16_t readDeltaCode(const uint8_t*& p) {
  const uint8_t first = *p++;
  if ((first & 1) == 0) return first;
  const uint8_t second = *p++;
  return static_cast<uint16_t>(first | second << 8);
}

void decodeTrack(const uint8_t* p, Track& track) {
  const uint8_t* const deltaSection = p;
  uint32_t count = 0;
  while (readDeltaCode(p) != kEndDelta) ++count;

  track.eventCount = count;
  track.nextIndex = 0;
  track.events = new NoteEvent[count + 1]();

  p = deltaSection;
  for (uint32_t m = 0; m <= count; ++m) {
    const uint16_t raw = readDeltaCode(p);
    const uint16_t delta = raw == kEndDelta ? kEndDelta : static_cast<uint16_t>(raw >> 1);
    track.events[m].delta = delta;
    track.events[m].reloadDelta = delta;
  }
  for (uint32_t m = 0; m < count; ++m) track.events[m].status = *p++;
  const uint8_t* const noteSection = p;
  for (uint32_t m = 0; m < count; ++m) track.events[m].note = *p++ & 0x7F;
  for (uint32_t m = 0; m < count; ++m)
    track.events[m].velocity = (noteSection[m] & kNoteFullVelocity) != 0 ? 127 : *p++;
}

}  // namespace

void releaseDecodedSong(DecodedSong* song) {
  if (song == nullptr) return;
  for (int t = 0; t < kTrackCount; ++t) delete[] song->tracks[t].events;
  delete[] song->tracks;
  delete song;
}

// The image is trusted: offsets and end codes are not checked (validateSongImage
// does that for images from outside).
DecodedSong* decodeSongImage(const uint8_t* image) {
  auto* song = new DecodedSong{new Track[kTrackCount](), readUint32(image)};
  for (int t = 0; t < kTrackCount; ++t) decodeTrack(image + trackOffset(image, t), song->tracks[t]);
  return song;
}

std::string validateSongImage(const uint8_t* image, std::size_t size) {
  if (image == nullptr || size < kSongHeaderBytes)
    return "song image is " + std::to_string(image == nullptr ? 0 : size) + " bytes, shorter than its " +
           std::to_string(kSongHeaderBytes) + "-byte header";

  std::size_t totalEvents = 0;
  for (int t = 0; t < kTrackCount; ++t) {
    const std::string where = "track " + std::to_string(t) + ": ";
    const std::size_t offset = trackOffset(image, t);
    if (offset >= size)
      return where + "data offset " + std::to_string(offset) + " lies outside the image (" + std::to_string(size) +
             " bytes)";

    // Delta section: codes up to the end code, none of them cut off.
    std::size_t pos = offset;
    std::size_t count = 0;
    for (;;) {
      if (pos >= size)
        return where + "delta section has no end code (runs past the end of the image at offset " +
               std::to_string(pos) + ")";
      // Counted as they are read, so that a hostile image is not walked 16 times over.
      if (totalEvents + count > kMaxSongEvents)
        return "the tracks decode to more than " + std::to_string(kMaxSongEvents) +
               " events in all, more than a song image may hold (track " + std::to_string(t) + " passes the limit)";
      if ((image[pos] & 1) == 0) {
        ++pos;
        ++count;
        continue;
      }
      if (pos + 1 >= size)
        return where + "delta code at offset " + std::to_string(pos) + " is cut off by the end of the image";
      const bool end = image[pos] == 0xFF && image[pos + 1] == 0xFF;
      pos += 2;
      if (end) break;
      ++count;
    }

    const auto section = [&](const char* name, std::size_t bytes) -> std::string {
      if (bytes > size - pos)
        return where + name + " section runs past the end of the image (" + std::to_string(bytes) +
               " bytes at offset " + std::to_string(pos) + ", image " + std::to_string(size) + " bytes)";
      pos += bytes;
      return {};
    };
    if (std::string fault = section("status", count); !fault.empty()) return fault;
    const std::size_t noteSection = pos;
    if (std::string fault = section("note", count); !fault.empty()) return fault;
    std::size_t velocityBytes = 0;
    for (std::size_t m = 0; m < count; ++m) velocityBytes += (image[noteSection + m] & kNoteFullVelocity) == 0;
    if (std::string fault = section("velocity", velocityBytes); !fault.empty()) return fault;
    totalEvents += count;
  }
  return {};
}
