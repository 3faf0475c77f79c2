/*
 * Encodes song data into a song image. Every event is checked before any byte is written. The
 * tracks are then encoded into one buffer while their offsets are recorded. Only after that is the
 * caller's image cleared and filled, so a failing call returns before touching it.
 */
#include "song/song_encoder.h"

namespace {

void appendUint32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::string checkEvent(const SongEvent& event, int track, std::size_t index) {
  const std::string where = "track " + std::to_string(track) + " event " + std::to_string(index) + ": ";
  if (event.delta > kMaxDelta)
    return where + "delta " + std::to_string(event.delta) + " is above " + std::to_string(kMaxDelta);
  if (event.note > 127) return where + "note " + std::to_string(event.note) + " is above 127";
  if (event.velocityFlag && event.velocity != 127)
    return where + "velocity " + std::to_string(event.velocity) + " cannot be stored as the velocity-127 flag";
  return {};
}

void encodeTrack(const std::vector<SongEvent>& events, std::vector<uint8_t>& out) {
  for (const SongEvent& event : events) {
    if (event.delta < 128 && !event.longDelta) {
      // A one-byte code is even, with bit 0 clear: delta 5 is written as 10.
      out.push_back(static_cast<uint8_t>(event.delta * 2));
    } else {
      // A two-byte code is odd and little-endian: delta 300 gives 601, written as 0x59 0x02.
      // kMaxDelta gives 65533, which stays below the end code 0xFFFF.
      const uint16_t code = static_cast<uint16_t>(event.delta * 2 + 1);
      out.push_back(static_cast<uint8_t>(code));
      out.push_back(static_cast<uint8_t>(code >> 8));
    }
  }
  out.push_back(0xFF);
  out.push_back(0xFF);
  for (const SongEvent& event : events) out.push_back(event.status);
  for (const SongEvent& event : events)
    out.push_back(static_cast<uint8_t>(event.note | (event.velocityFlag ? kNoteFullVelocity : 0)));
  // Flagged events write no velocity byte; a reader learns which events have one from the note
  // bytes.
  for (const SongEvent& event : events)
    if (!event.velocityFlag) out.push_back(event.velocity);
}

}  // namespace

std::string encodeSongImage(const SongData& song, std::vector<uint8_t>& image) {
  for (int t = 0; t < kTrackCount; ++t)
    for (std::size_t m = 0; m < song.tracks[t].size(); ++m)
      if (std::string fault = checkEvent(song.tracks[t][m], t, m); !fault.empty()) return fault;

  std::vector<uint8_t> data;
  uint32_t offsets[kTrackCount];
  for (int t = 0; t < kTrackCount; ++t) {
    // Offsets count from the start of the image, so track 0 begins right after the header.
    const uint64_t offset = kSongHeaderBytes + data.size();
    if (offset > UINT32_MAX) return "the song is too large for a song image (track offsets past 4 GiB)";
    offsets[t] = static_cast<uint32_t>(offset);
    encodeTrack(song.tracks[t], data);
  }
  image.clear();
  image.reserve(kSongHeaderBytes + data.size());
  appendUint32(image, song.songLength);
  for (const uint32_t offset : offsets) appendUint32(image, offset);
  image.insert(image.end(), data.begin(), data.end());
  return {};
}
