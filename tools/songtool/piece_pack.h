// Packs a piece into a built player: finds the player's piece data area by its
// marker (app/piece_area.h) and fills it with a song image, a preset table and a
// title. Nothing else in the file changes, except in a Windows program: there the
// area's section holds in the file only the bytes its piece uses (the loader adds the
// rest as zeros), so the section grows or shrinks in the file to the new piece, the
// sections after it move, and the header's checksum, when it has one, is recomputed.
// The area's capacity is the same in every case.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Fills a data area (marker, header, payload, checksum); the rest of the payload
// becomes zeros. Returns an empty string, or why the piece does not fit.
std::string writePieceArea(uint8_t* area, std::size_t areaSize, const uint8_t* song, std::size_t songSize,
                           const uint8_t* presets, std::size_t presetsSize, const std::string& title);

struct PackSummary {
  std::size_t areaOffset = 0;
  std::size_t capacity = 0;
  std::size_t used = 0;
  bool windowsProgram = false;
};

// Packs in place; the result is read back and checked as the player checks it.
// Returns an empty string, or a one-line reason.
std::string packPiece(std::vector<uint8_t>& player, const std::vector<uint8_t>& song,
                      const std::vector<uint8_t>& presets, const std::string& title, PackSummary& summary);
