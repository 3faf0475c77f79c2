/*
 * Converts an instrument's preset bytes between the built-in preset table and a text form.
 * factoryPreset copies one column of the row-major table into an InstrumentBytes, and
 * factoryPresetName gives that column's name. formatColumn writes the bytes as space-separated
 * decimals, which parseColumn reads back, optionally after a label ending in a colon.
 */
#include "instrument_bytes.h"

#include <cctype>

#include "app/builtin_data.h"
#include "song/preset_table.h"

namespace plugin {

// The build fails if the table's shape changes.
static_assert(kPresetRows == 259 && kPresetColumns == kFactoryPresetCount);

InstrumentBytes factoryPreset(int index) {
  InstrumentBytes bytes{};
  if (index < 0 || index >= kFactoryPresetCount) return bytes;
  // Row i of column index sits at kPresetColumns * i + index.
  for (int i = 0; i < kPresetRows; ++i) bytes[i] = builtinPresetTable[kPresetColumns * i + index];
  return bytes;
}

const char* factoryPresetName(int index) {
  // The instruments' names in data/presets.tsv, by column.
  static const char* const kNames[kFactoryPresetCount] = {"pulse", "lead", "arp",  "pad",  "stabs",  "kick",   "hats",
                                                          "clap",  "bass", "toms", "fx",   "bells", "counter"};
  return index >= 0 && index < kFactoryPresetCount ? kNames[index] : "";
}

std::string formatColumn(const InstrumentBytes& bytes) {
  std::string text;
  // Up to three digits plus a separating space per byte.
  text.reserve(4 * bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) text += ' ';
    text += std::to_string(bytes[i]);
  }
  return text;
}

bool parseColumn(const char* text, InstrumentBytes& bytes) {
  if (text == nullptr) return false;
  const char* p = text;
  // An optional label ("pad:") before the numbers.
  for (const char* q = p; *q != '\0' && *q != '\n'; ++q) {
    if (*q == ':') {
      p = q + 1;
      break;
    }
  }
  std::size_t count = 0;
  while (true) {
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p == '\0') break;
    // A sign or any other character fails, as does one number too many.
    if (!std::isdigit(static_cast<unsigned char>(*p)) || count == bytes.size()) return false;
    int value = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
      value = value * 10 + (*p - '0');
      // Checked at each digit, so the value stays small and "256" is refused.
      if (value > 255) return false;
      ++p;
    }
    if (*p != '\0' && !std::isspace(static_cast<unsigned char>(*p))) return false;
    bytes[count++] = static_cast<uint8_t>(value);
  }
  // Too few numbers fail too; on any failure, bytes may already be partly overwritten.
  return count == bytes.size();
}

}  // namespace plugin
