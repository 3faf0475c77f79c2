// Song images and preset tables read from files (the Linux player's --song and
// --presets): read whole, at most 64 MiB, then checked by validateSongImage and
// validatePresetTable, as songrender checks its inputs.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Empty string on success, otherwise one line: "cannot read PATH: reason" or
// "PATH: what is wrong".
std::string readSongFile(const std::string& path, std::vector<uint8_t>& image);
std::string readPresetFile(const std::string& path, std::vector<uint8_t>& table);
