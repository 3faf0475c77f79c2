// The preset table's readable form (data/presets.tsv): one line per parameter,
// "index<TAB>name<TAB>byte for instrument 0<TAB>...<TAB>byte for instrument 12";
// '#' starts a comment, the line starting with "index" is the header. An instrument
// row (one instrument's settings) has the same lines with a single byte each.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "song/preset_table.h"

// Parses text with `columns` bytes per line (13 for a table, 1 for an instrument
// row) into rows x columns bytes; every row 0..258 exactly once, bytes 0..255
// (above 100 the parameter stays at its maximum). Empty string on success.
std::string parsePresetText(const std::string& text, int columns, std::vector<uint8_t>& bytes);

// The readable form of a table (or of one row when columns is 1), with the
// parameters' short names.
std::string formatPresetText(const std::vector<uint8_t>& bytes, int columns);

// The short name of each parameter, as data/presets.tsv gives them.
const std::string& parameterName(int index);
