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

// A Windows program's section that holds a data area: the build keeps in the file
// only the bytes of its section that the packed piece uses (tools/pe_piece_trim.py),
// the rest of the area being the zeros the loader adds up to the section's size in
// memory; packing grows or shrinks the section in the file to what the new piece uses.
struct PeSection {
  std::size_t header = 0;      // offset of the section header
  std::size_t rawStart = 0;    // PointerToRawData
  std::size_t rawSize = 0;     // SizeOfRawData
  std::size_t memorySize = 0;  // VirtualSize
  std::size_t fileAlignment = 0;
};

// The section of a Windows program whose bytes in the file hold offset `at`; false
// when the file is not a Windows program or no section holds it.
bool peSectionAt(const std::vector<uint8_t>& file, std::size_t at, PeSection& found) {
  if (peChecksumOffset(file) == 0) return false;
  const std::size_t pe = readUint32(file.data() + 0x3C);
  const std::size_t sections = file[pe + 6] | file[pe + 7] << 8;
  const std::size_t optionalSize = file[pe + 20] | file[pe + 21] << 8;
  const std::size_t table = pe + 24 + optionalSize;
  if (optionalSize < 40 || table + 40 * sections > file.size()) return false;
  for (std::size_t i = 0; i < sections; ++i) {
    const std::size_t header = table + 40 * i;
    const std::size_t rawStart = readUint32(file.data() + header + 20);
    const std::size_t rawSize = readUint32(file.data() + header + 16);
    if (at < rawStart || at - rawStart >= rawSize) continue;
    found = {header, rawStart, rawSize, readUint32(file.data() + header + 8), readUint32(file.data() + pe + 24 + 36)};
    return found.fileAlignment != 0 && rawStart + rawSize <= file.size();
  }
  return false;
}

// The end, in file offsets, up to which a data area at `at` may reach: a Windows
// program's section as it lies in memory, or the file.
std::size_t areaLimit(const std::vector<uint8_t>& file, std::size_t at) {
  PeSection section;
  if (peSectionAt(file, at, section)) return section.rawStart + std::max(section.rawSize, section.memorySize);
  return file.size();
}

// Makes the section `rawSize` bytes long in the file (a multiple of the file
// alignment), moving the sections after it; the area's bytes past its end in the file
// are zeros in memory. Refused for a signed program, whose signature covers the file.
std::string resizePeSection(std::vector<uint8_t>& file, const PeSection& section, std::size_t rawSize) {
  const std::size_t pe = readUint32(file.data() + 0x3C);
  const bool wide = (file[pe + 24] | file[pe + 25] << 8) == 0x20B;
  const std::size_t directories = pe + 24 + (wide ? 112 : 96);
  const std::size_t optionalSize = file[pe + 20] | file[pe + 21] << 8;
  if (directories + 8 * 5 <= pe + 24 + optionalSize && readUint32(file.data() + directories + 8 * 4 + 4) != 0)
    return "the player is signed; packing would break its signature";
  const std::size_t end = section.rawStart + section.rawSize;
  const std::ptrdiff_t delta = static_cast<std::ptrdiff_t>(rawSize) - static_cast<std::ptrdiff_t>(section.rawSize);
  if (delta == 0) return {};
  if (delta > 0)
    file.insert(file.begin() + static_cast<std::ptrdiff_t>(end), static_cast<std::size_t>(delta), 0);
  else
    file.erase(file.begin() + static_cast<std::ptrdiff_t>(end) + delta, file.begin() + static_cast<std::ptrdiff_t>(end));
  writeUint32(file.data() + section.header + 16, static_cast<uint32_t>(rawSize));
  const std::size_t sections = file[pe + 6] | file[pe + 7] << 8;
  for (std::size_t i = 0; i < sections; ++i) {
    uint8_t* pointer = file.data() + pe + 24 + optionalSize + 40 * i + 20;
    if (readUint32(pointer) >= end) writeUint32(pointer, static_cast<uint32_t>(readUint32(pointer) + delta));
  }
  if (const uint32_t symbols = readUint32(file.data() + pe + 12); symbols >= end)
    writeUint32(file.data() + pe + 12, static_cast<uint32_t>(symbols + delta));
  const uint32_t initialized = readUint32(file.data() + pe + 24 + 8);  // SizeOfInitializedData
  writeUint32(file.data() + pe + 24 + 8, static_cast<uint32_t>(initialized + delta));
  return {};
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
    if (version == kPieceVersion && at + kPieceHeaderBytes + capacity <= areaLimit(player, at)) found.push_back(at);
  }
  if (found.empty()) return "no piece data area in the player (is it a songplayer of this version?)";
  if (found.size() > 1) return "the player holds " + std::to_string(found.size()) + " piece data areas; which to fill is unclear";

  const std::size_t at = found[0];
  const std::size_t areaSize = kPieceHeaderBytes + readUint32(player.data() + at + 20);
  // The area as it lies in memory, written and checked there first.
  std::vector<uint8_t> area(areaSize);
  if (std::string error =
          writePieceArea(area.data(), areaSize, song.data(), song.size(), presets.data(), presets.size(), title);
      !error.empty())
    return error;
  Piece check;
  if (std::string damage = readPieceArea(area.data(), areaSize, check); !damage.empty())
    return "the packed data does not read back: " + damage;
  const std::size_t used = kPieceHeaderBytes + song.size() + presets.size() + title.size();
  std::size_t inFile = areaSize;
  PeSection section;
  if (peSectionAt(player, at, section) &&
      std::all_of(player.begin() + static_cast<std::ptrdiff_t>(std::min(at + areaSize, section.rawStart + section.rawSize)),
                  player.begin() + static_cast<std::ptrdiff_t>(section.rawStart + section.rawSize),
                  [](uint8_t byte) { return byte == 0; })) {
    // Nothing but zeros after the area in its section: the section in the file up to
    // the end of the used bytes, in whole file-alignment units.
    const std::size_t offset = at - section.rawStart;
    const std::size_t unit = section.fileAlignment;
    const std::size_t rawSize = (offset + used + unit - 1) / unit * unit;
    if (std::string error = resizePeSection(player, section, rawSize); !error.empty()) return error;
    inFile = std::min(areaSize, rawSize - offset);
  } else if (at + areaSize > player.size()) {
    return "the player's data area does not lie in the file";
  }
  std::memcpy(player.data() + at, area.data(), inFile);

  summary.areaOffset = at;
  summary.capacity = areaSize - kPieceHeaderBytes;
  summary.used = song.size() + presets.size() + title.size();
  if (const std::size_t field = peChecksumOffset(player); field != 0) {
    summary.windowsProgram = true;
    if (readUint32(player.data() + field) != 0) writeUint32(player.data() + field, peChecksum(player, field));
  }
  return {};
}
