#include "piece_pack.h"

#include <algorithm>
#include <cstring>

#include "app/piece_area.h"
#include "song/preset_table.h"

namespace {

uint32_t readUint32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void writeUint32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Offset of a Windows program's optional-header checksum, or 0 when the bytes are
// not a PE image.
std::size_t peChecksumOffset(const std::vector<uint8_t>& file) {
  if (file.size() < 0x40 || file[0] != 'M' || file[1] != 'Z') return 0;
  const std::size_t pe = readUint32(file.data() + 0x3C);
  if (pe > file.size() - 24 - 68 || std::memcmp(file.data() + pe, "PE\0\0", 4) != 0) return 0;
  return pe + 24 + 64;
}

// The checksum Windows' image helper computes: 16-bit sums with the carry folded
// in, the checksum field counted as zero, plus the file's length.
uint32_t peChecksum(const std::vector<uint8_t>& file, std::size_t field) {
  uint64_t sum = 0;
  for (std::size_t i = 0; i < file.size(); i += 2) {
    if (i >= field && i < field + 4) continue;
    sum += file[i] | (i + 1 < file.size() ? file[i + 1] << 8 : 0);
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint32_t>(sum + file.size());
}

}  // namespace

std::string writePieceArea(uint8_t* area, std::size_t areaSize, const uint8_t* song, std::size_t songSize,
                           const uint8_t* presets, std::size_t presetsSize, const std::string& text) {
  if (areaSize < kPieceHeaderBytes || areaSize - kPieceHeaderBytes > UINT32_MAX) return "the data area is missing";
  const std::size_t capacity = areaSize - kPieceHeaderBytes;
  if (text.size() > kMaxTitleBytes)
    return "the title is " + std::to_string(text.size()) + " bytes, longer than " + std::to_string(kMaxTitleBytes);
  if (!pieceTitleIsText(reinterpret_cast<const uint8_t*>(text.data()), text.size()))
    return "the title must be one line of printable text";
  const std::size_t needed = songSize + presetsSize + text.size();
  if (needed > capacity)
    return "song, presets and title need " + std::to_string(needed) + " bytes; the player holds " +
           std::to_string(capacity) + " (build it with a larger SONG_PIECE_CAPACITY)";
  std::memcpy(area, kPieceMarker, kPieceMarkerBytes);
  writeUint32(area + 16, kPieceVersion);
  writeUint32(area + 20, static_cast<uint32_t>(capacity));
  writeUint32(area + 24, static_cast<uint32_t>(songSize));
  writeUint32(area + 28, static_cast<uint32_t>(presetsSize));
  writeUint32(area + 32, static_cast<uint32_t>(text.size()));
  uint8_t* payload = area + kPieceHeaderBytes;
  std::memset(payload, 0, capacity);
  if (songSize != 0) std::memcpy(payload, song, songSize);
  if (presetsSize != 0) std::memcpy(payload + songSize, presets, presetsSize);
  if (!text.empty()) std::memcpy(payload + songSize + presetsSize, text.data(), text.size());
  writeUint32(area + 36, pieceChecksum(payload, needed, pieceChecksum(area + 16, 20)));
  return {};
}

std::string packPiece(std::vector<uint8_t>& player, const std::vector<uint8_t>& song,
                      const std::vector<uint8_t>& presets, const std::string& title, PackSummary& summary) {
  // The area: the marker followed by a header whose capacity fits the file.
  std::vector<std::size_t> found;
  for (std::size_t at = 0; at + kPieceHeaderBytes <= player.size(); ++at) {
    at = static_cast<std::size_t>(
        std::search(player.begin() + static_cast<std::ptrdiff_t>(at), player.end(), kPieceMarker,
                    kPieceMarker + kPieceMarkerBytes) -
        player.begin());
    if (at + kPieceHeaderBytes > player.size()) break;
    const uint32_t version = readUint32(player.data() + at + 16);
    const uint64_t capacity = readUint32(player.data() + at + 20);
    if (version == kPieceVersion && at + kPieceHeaderBytes + capacity <= player.size()) found.push_back(at);
  }
  if (found.empty()) return "no piece data area in the player (is it a songplayer of this version?)";
  if (found.size() > 1) return "the player holds " + std::to_string(found.size()) + " piece data areas; which to fill is unclear";

  const std::size_t at = found[0];
  const std::size_t areaSize = kPieceHeaderBytes + readUint32(player.data() + at + 20);
  if (std::string error = writePieceArea(player.data() + at, areaSize, song.data(), song.size(), presets.data(),
                                         presets.size(), title);
      !error.empty())
    return error;
  Piece check;
  if (std::string damage = readPieceArea(player.data() + at, areaSize, check); !damage.empty())
    return "the packed data does not read back: " + damage;

  summary.areaOffset = at;
  summary.capacity = areaSize - kPieceHeaderBytes;
  summary.used = song.size() + presets.size() + title.size();
  if (const std::size_t field = peChecksumOffset(player); field != 0) {
    summary.windowsProgram = true;
    if (readUint32(player.data() + field) != 0) writeUint32(player.data() + field, peChecksum(player, field));
  }
  return {};
}
