/*
 * Parses a piece's data area from its little-endian header and checks the version, capacity, sizes
 * and CRC-32. It then validates the song image, preset table and title before pointing the Piece
 * at them. It also keeps the process-wide title that the control dialog shows.
 */
#include "app/piece_area.h"

#include "song/decoded_song.h"
#include "song/preset_table.h"

namespace {

uint32_t readUint32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

std::string& title() {
  // A function-local static, so the default is in place before any caller sets the title.
  static std::string text = "songplayer";
  return text;
}

}  // namespace

bool pieceTitleIsText(const uint8_t* bytes, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i)
    if (bytes[i] < 0x20 || bytes[i] == 0x7F) return false;
  return true;
}

uint32_t pieceChecksum(const uint8_t* bytes, std::size_t size, uint32_t crc) {
  crc = ~crc;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= bytes[i];
    // 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // XORed in only for odd values.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string readPieceArea(const uint8_t* area, std::size_t areaSize, Piece& piece) {
  if (area == nullptr || areaSize < kPieceHeaderBytes) return "the data area is missing";
  const uint32_t version = readUint32(area + 16);
  const uint32_t capacity = readUint32(area + 20);
  const uint32_t songSize = readUint32(area + 24);
  const uint32_t presetsSize = readUint32(area + 28);
  const uint32_t titleSize = readUint32(area + 32);
  if (version != kPieceVersion) return "unknown data version " + std::to_string(version);
  if (capacity != areaSize - kPieceHeaderBytes) return "the data area's size does not match its header";
  // Each test subtracts only sizes that earlier tests proved fit, so the unsigned subtractions do
  // not wrap.
  if (songSize > capacity || presetsSize > capacity - songSize || titleSize > capacity - songSize - presetsSize ||
      titleSize > kMaxTitleBytes)
    return "the sizes in the header do not fit the data area";
  const uint8_t* payload = area + kPieceHeaderBytes;
  const uint32_t stored = readUint32(area + 36);
  const uint32_t computed = pieceChecksum(payload, songSize + presetsSize + titleSize, pieceChecksum(area + 16, 20));
  if (stored != computed) return "checksum mismatch";
  if (std::string fault = validateSongImage(payload, songSize); !fault.empty()) return fault;
  if (std::string fault = validatePresetTable(payload + songSize, presetsSize); !fault.empty()) return fault;
  if (!pieceTitleIsText(payload + songSize + presetsSize, titleSize)) return "the title is not one line of text";
  // The song and presets point into the area, which must outlive the Piece; only the title is
  // copied.
  piece.song = payload;
  piece.songSize = songSize;
  piece.presets = payload + songSize;
  piece.title.assign(reinterpret_cast<const char*>(payload + songSize + presetsSize), titleSize);
  return {};
}

void setPieceTitle(const std::string& text) { title() = text; }

const char* pieceTitle() { return title().c_str(); }
