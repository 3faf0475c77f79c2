// The piece a player carries: its song image, preset table and title, kept in a
// fixed-size data area of the program image (its own section, '.piece'). The
// build fills it with the built-in song and presets (tools/piece_area.py);
// songtool pack finds it in a built player by its marker and fills it anew
// (tools/songtool/piece_pack.h; the player itself never looks for the marker, so
// that the marker appears once in its image), so a
// piece needs no compiler. (In the Windows player's file the area's section holds
// only the bytes its piece uses, the loader adding the zeros after them; songtool pack
// grows it up to the capacity.) Layout, little-endian:
//   0  marker "songplayer:piece" (16 bytes; only the packer looks for it)
//   16 version (1), 20 capacity (payload bytes), 24 song size, 28 preset table size,
//   32 title size, 36 CRC-32 of bytes 16..35 and of the used payload
//   40 payload: song image, preset table, title (no terminating zero)
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr char kPieceMarker[] = "songplayer:piece";
inline constexpr std::size_t kPieceMarkerBytes = 16;
inline constexpr std::size_t kPieceHeaderBytes = 40;
inline constexpr uint32_t kPieceVersion = 1;
inline constexpr std::size_t kMaxTitleBytes = 120;

struct Piece {
  const uint8_t* song = nullptr;
  std::size_t songSize = 0;
  const uint8_t* presets = nullptr;
  std::string title;
};

// Checks a data area (header, sizes, checksum, the song image and the preset
// table as songrender checks files) and points the piece into it. Returns an
// empty string, or a one-line description of the damage.
std::string readPieceArea(const uint8_t* area, std::size_t areaSize, Piece& piece);

// A title is one line of printable text (no control characters).
bool pieceTitleIsText(const uint8_t* bytes, std::size_t size);

// CRC-32 (the polynomial of zlib and PNG), continued from `crc`.
uint32_t pieceChecksum(const uint8_t* bytes, std::size_t size, uint32_t crc = 0);

// The title the control dialog shows (set by start-up; "songplayer" until then).
void setPieceTitle(const std::string& title);
const char* pieceTitle();
