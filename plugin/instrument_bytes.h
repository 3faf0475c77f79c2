// An instrument as the preset table holds it: 259 bytes, one per parameter
// (position = byte x 0.01), and the built-in instruments as factory presets.
#pragma once
#include <array>
#include <cstdint>
#include <string>

namespace plugin {

using InstrumentBytes = std::array<uint8_t, 259>;

inline constexpr int kFactoryPresetCount = 13;

// Column `index` (0..12) of the built-in preset table, and its name.
InstrumentBytes factoryPreset(int index);
const char* factoryPresetName(int index);

// The exchange text: the 259 bytes in parameter order, separated by spaces, which is
// one instrument's column of the readable preset table (data/presets.tsv) laid on one
// line. parseColumn accepts any whitespace between the bytes and a leading
// "name:" label, and returns false (leaving `bytes` unspecified) unless it finds
// exactly 259 whole numbers 0..255.
std::string formatColumn(const InstrumentBytes& bytes);
bool parseColumn(const char* text, InstrumentBytes& bytes);

}  // namespace plugin
