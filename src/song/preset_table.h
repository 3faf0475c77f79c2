// The preset table: 259 rows (parameters) × 13 columns (instrument slots 0..12)
// of bytes, row after row; a byte b sets the parameter's position to b × 0.01.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr int kPresetRows = 259;
inline constexpr int kPresetColumns = 13;
inline constexpr std::size_t kPresetTableBytes = kPresetRows * kPresetColumns;  // 3367

// Checks a table from outside the program: any bytes of the right count form a
// table. Returns an empty string when it is sound, otherwise a one-line message.
std::string validatePresetTable(const uint8_t* table, std::size_t size);
