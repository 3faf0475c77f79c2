// Packing into a Windows program whose file holds only the used bytes of its piece
// section: a made-up program of three sections (code, '.piece' with the area, and one
// after it), packed with pieces of several sizes. The section grows and shrinks in the
// file in whole 512-byte units, the section after it moves with its bytes intact, the
// area as the loader lays it out (the file's bytes, then zeros) reads back, and the
// header's checksum is the one Windows computes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/builtin_data.h"
#include "app/piece_area.h"
#include "piece_pack.h"

namespace {

constexpr std::size_t kPe = 0x40;
constexpr std::size_t kOptional = kPe + 24;
constexpr std::size_t kSections = kOptional + 240;
constexpr std::size_t kCapacity = 20000;

uint32_t read32(const std::vector<uint8_t>& f, std::size_t at) {
  return f[at] | f[at + 1] << 8 | f[at + 2] << 16 | static_cast<uint32_t>(f[at + 3]) << 24;
}
void write32(std::vector<uint8_t>& f, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

struct Section {
  uint32_t memorySize, rawSize, rawStart;
};
Section section(const std::vector<uint8_t>& f, int i) {
  const std::size_t h = kSections + 40 * i;
  return {read32(f, h + 8), read32(f, h + 16), read32(f, h + 20)};
}

// Code (512 bytes of 0xC3), the area's section holding one 512-byte unit in the file
// (the header of an empty piece), and a last section of 512 bytes counting up.
std::vector<uint8_t> program(bool signed_) {
  std::vector<uint8_t> f(0x400 + 3 * 512, 0);
  f[0] = 'M', f[1] = 'Z';
  write32(f, 0x3C, kPe);
  std::memcpy(&f[kPe], "PE\0\0", 4);
  f[kPe + 4] = 0x64, f[kPe + 5] = 0x86, f[kPe + 6] = 3, f[kPe + 20] = 240;
  f[kOptional] = 0x0B, f[kOptional + 1] = 0x02;  // 64-bit optional header
  write32(f, kOptional + 8, 2 * 512);             // initialized data
  write32(f, kOptional + 36, 512);                // file alignment
  write32(f, kOptional + 64, 1);                  // a checksum to keep up to date
  if (signed_) write32(f, kOptional + 112 + 8 * 4 + 4, 8);
  const char* names[] = {".text", ".piece", ".reloc"};
  const uint32_t memory[] = {512, static_cast<uint32_t>(kPieceHeaderBytes + kCapacity), 512};
  for (int i = 0; i < 3; ++i) {
    const std::size_t h = kSections + 40 * i;
    std::memcpy(&f[h], names[i], std::strlen(names[i]));
    write32(f, h + 8, memory[i]);
    write32(f, h + 12, 0x1000 * (1 + 16 * i));
    write32(f, h + 16, 512);
    write32(f, h + 20, static_cast<uint32_t>(0x400 + 512 * i));
  }
  std::memset(&f[0x400], 0xC3, 512);
  std::memcpy(&f[0x600], kPieceMarker, kPieceMarkerBytes);
  write32(f, 0x600 + 16, kPieceVersion);
  write32(f, 0x600 + 20, kCapacity);
  for (int i = 0; i < 512; ++i) f[0x800 + i] = static_cast<uint8_t>(i);
  return f;
}

// A song image of `notes` silent notes, one tick apart, on track 0.
std::vector<uint8_t> song(uint32_t notes) {
  std::vector<uint8_t> image(68 + 3 * notes + 4);
  write32(image, 0, 5 * notes);
  write32(image, 4, 68);
  for (int track = 1; track < 16; ++track) write32(image, 4 + 4 * track, 68 + 3 * notes + 2);
  std::size_t at = 68;
  for (uint32_t i = 0; i < notes; ++i) image[at++] = 1;
  image[at++] = 0xFF, image[at++] = 0xFF;
  for (uint32_t i = 0; i < notes; ++i) image[at++] = 0;
  for (uint32_t i = 0; i < notes; ++i) image[at++] = 0x80;
  image[at++] = 0xFF, image[at++] = 0xFF;
  return image;
}

uint32_t windowsChecksum(const std::vector<uint8_t>& f) {
  uint64_t sum = 0;
  for (std::size_t i = 0; i < f.size(); i += 2) {
    if (i == kOptional + 64 || i == kOptional + 66) continue;
    sum += f[i] | (i + 1 < f.size() ? f[i + 1] << 8 : 0);
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return static_cast<uint32_t>(((sum & 0xFFFF) + (sum >> 16)) + f.size());
}

}  // namespace

TEST(PiecePack, WindowsProgramSectionFollowsThePiece) {
  const std::vector<uint8_t> presets(builtinPresetTable, builtinPresetTable + builtinPresetTableSize);
  const std::vector<uint8_t> original = program(false);
  std::vector<uint8_t> f = original;
  // Every piece is larger than the built file's one unit (the presets alone are), so
  // each grows or shrinks the section; 5000 notes nearly fill the capacity.
  for (uint32_t notes : {100u, 3000u, 600u, 5000u, 100u}) {
    const std::vector<uint8_t> image = song(notes);
    PackSummary summary;
    ASSERT_EQ(packPiece(f, image, presets, "Piece", summary), "") << notes;
    const std::size_t used = kPieceHeaderBytes + image.size() + presets.size() + 5;
    const Section piece = section(f, 1), last = section(f, 2);
    EXPECT_EQ(piece.rawSize, (used + 511) / 512 * 512) << notes;
    EXPECT_EQ(piece.memorySize, kPieceHeaderBytes + kCapacity);
    EXPECT_EQ(last.rawStart, piece.rawStart + piece.rawSize);
    EXPECT_EQ(f.size(), last.rawStart + 512u);
    EXPECT_EQ(std::vector<uint8_t>(f.end() - 512, f.end()), std::vector<uint8_t>(original.end() - 512, original.end()));
    EXPECT_EQ(read32(f, kOptional + 8), 512 + piece.rawSize);
    EXPECT_EQ(read32(f, kOptional + 64), windowsChecksum(f));
    // The area as loaded: the file's bytes of the section, then zeros.
    std::vector<uint8_t> memory(f.begin() + piece.rawStart, f.begin() + piece.rawStart + piece.rawSize);
    memory.resize(piece.memorySize, 0);
    Piece loaded;
    ASSERT_EQ(readPieceArea(memory.data(), memory.size(), loaded), "") << notes;
    EXPECT_EQ(loaded.songSize, image.size());
    EXPECT_EQ(0, std::memcmp(loaded.song, image.data(), image.size()));
    EXPECT_EQ(loaded.title, "Piece");
  }
  // Packed anew from the grown file, a piece gives the bytes it gives from the build.
  std::vector<uint8_t> fresh = original;
  PackSummary summary;
  ASSERT_EQ(packPiece(fresh, song(100), presets, "Piece", summary), "");
  EXPECT_EQ(f, fresh);

  // Too large for the capacity, or a signed program: refused, the file unchanged.
  const std::vector<uint8_t> before = f;
  EXPECT_NE(packPiece(f, song(6000), presets, "Piece", summary).find("the player holds 20000"), std::string::npos);
  EXPECT_EQ(f, before);
  std::vector<uint8_t> signed_ = program(true);
  EXPECT_NE(packPiece(signed_, song(100), presets, "Piece", summary).find("signed"), std::string::npos);
  EXPECT_EQ(signed_, program(true));
}
