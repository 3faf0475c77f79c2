// The song image and the preset table built into the program from data/.
#pragma once
#include <cstddef>
#include <cstdint>

extern const uint8_t builtinSongImage[];
extern const std::size_t builtinSongImageSize;
extern const uint8_t builtinPresetTable[];
extern const std::size_t builtinPresetTableSize;
