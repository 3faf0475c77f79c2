// Loads the preset table into the parameter positions of instruments 0..12.
#include "song/preset_table.h"
#include "synth/instrument.h"

// Each table row sets one parameter, so the row count must equal the parameter block's count.
static_assert(kPresetRows == ParameterBlock::kCount);

// Byte b gives position b × 0.01f, so 50 gives 0.5 and 255 gives 2.55.
void applyPresetByte(Instrument& instrument, int32_t index, uint8_t byte) {
  instrument.parameters().setPosition(index, presetPosition(byte));
}

// instruments needs 13 entries. The byte for row i and slot j is at 13 × i + j, so parameter 2 of
// slot 4 is table[30].
void applyPresetTable(Instrument* const* instruments, const uint8_t* table) {
  for (int i = 0; i < kPresetRows; ++i)
    for (int j = 0; j < kPresetColumns; ++j)
      if (instruments[j] != nullptr) applyPresetByte(*instruments[j], i, table[kPresetColumns * i + j]);
}

// Only the size is checked, since every byte value is a valid position; a null table is reported
// as 0 bytes.
std::string validatePresetTable(const uint8_t* table, std::size_t size) {
  if (table == nullptr || size != kPresetTableBytes)
    return "preset table is " + std::to_string(table == nullptr ? 0 : size) + " bytes, expected " +
           std::to_string(kPresetTableBytes) + " (259 parameters x 13 instruments)";
  return {};
}
