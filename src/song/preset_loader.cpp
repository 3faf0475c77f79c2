// Loads the preset table into the parameter positions of instruments 0..12.
#include "app/song_player.h"
#include "song/preset_table.h"
#include "synth/instrument.h"

static_assert(kPresetRows == ParameterBlock::kCount);

void SongPlayer::applyPresets(const uint8_t* table) {
  stopSequencer();
  for (int i = 0; i < kPresetRows; ++i)
    for (int j = 0; j < kPresetColumns; ++j)
      instruments[j]->parameters().setPosition(i, static_cast<float>(table[kPresetColumns * i + j]) * 0.01f);
}

std::string validatePresetTable(const uint8_t* table, std::size_t size) {
  if (table == nullptr || size != kPresetTableBytes)
    return "preset table is " + std::to_string(table == nullptr ? 0 : size) + " bytes, expected " +
           std::to_string(kPresetTableBytes) + " (259 parameters x 13 instruments)";
  return {};
}
