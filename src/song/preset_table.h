// The preset table: 259 rows (parameters) × 13 columns (instrument slots 0..12)
// of bytes, row after row; a byte b sets the parameter's position to b × 0.01.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

class Instrument;

inline constexpr int kPresetRows = 259;
inline constexpr int kPresetColumns = 13;
inline constexpr std::size_t kPresetTableBytes = kPresetRows * kPresetColumns;  // 3367

// Checks a table from outside the program: any bytes of the right count form a
// table. Returns an empty string when it is sound, otherwise a one-line message.
std::string validatePresetTable(const uint8_t* table, std::size_t size);

// The position a preset byte gives: the byte times the single-precision 0.01.
inline float presetPosition(uint8_t byte) { return static_cast<float>(byte) * 0.01f; }

// Sets parameter `index` (0..258) of the instrument from a preset byte.
void applyPresetByte(Instrument& instrument, int32_t index, uint8_t byte);

// Loads a trusted table into instrument slots 0..12, row by row (null slots are
// skipped); slots 13..15 are not touched.
void applyPresetTable(Instrument* const* instruments, const uint8_t* table);
