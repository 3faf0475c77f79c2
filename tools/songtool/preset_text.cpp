/*
 * Converts between the preset table's bytes and its tab-separated text, and supplies each
 * parameter's short name. One parser serves both jobs: parsePresetText checks user text into a
 * rows x columns byte grid, and names() runs it once over the built-in text to collect the name
 * column. formatPresetText writes a header line starting with "index" and one line per row, which
 * the parser skips and reads back, so its output parses to the same bytes when no name holds a tab
 * or '#'.
 */
#include "preset_text.h"

#include <charconv>

extern const uint8_t builtinPresetText[];
extern const std::size_t builtinPresetTextSize;

namespace {

// Empty fields are dropped, so several tabs in a row act as one separator: "a\t\tb" gives {"a",
// "b"}.
std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    std::string field = line.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
    if (!field.empty()) fields.push_back(field);
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// Succeeds only when the whole string is the number, so "12 " or "1x" fail, as does a value
// outside int's range; a leading '-' passes here and is left to the callers' range checks.
bool parseNumber(const std::string& text, int& value) {
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return result.ec == std::errc{} && result.ptr == text.data() + text.size();
}

// Names and bytes of one parse; names kept for the built-in text.
std::string parse(const std::string& text, int columns, std::vector<uint8_t>& bytes, std::vector<std::string>* names) {
  // Rows start zeroed, but the final check demands every row and each row writes all its columns,
  // so a successful parse overwrites every byte.
  bytes.assign(static_cast<std::size_t>(kPresetRows) * columns, 0);
  std::vector<bool> seen(kPresetRows, false);
  std::size_t lineStart = 0;
  // The loop runs while lineStart <= size, so text ending in '\n' ends with one empty line, which
  // is skipped; numbers count from 1 for the messages.
  for (int number = 1; lineStart <= text.size(); ++number) {
    std::size_t end = text.find('\n', lineStart);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(lineStart, end - lineStart);
    lineStart = end + 1;
    // Text after '#' is dropped, then trailing CR, spaces and tabs, so CRLF files parse too.
    line = line.substr(0, line.find('#'));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos || line.rfind("index", 0) == 0) continue;
    const std::string where = "line " + std::to_string(number) + ": ";
    const std::vector<std::string> fields = splitTabs(line);
    if (static_cast<int>(fields.size()) != 2 + columns)
      return where + "expected index, name and " + std::to_string(columns) + (columns == 1 ? " byte" : " bytes") +
             " separated by tabs, found " + std::to_string(fields.size()) + " fields";
    int index;
    if (!parseNumber(fields[0], index)) return where + "index '" + fields[0] + "' is not a whole number";
    if (index < 0 || index >= kPresetRows)
      return where + "index " + std::to_string(index) + " outside 0.." + std::to_string(kPresetRows - 1);
    if (seen[index]) return where + "row " + std::to_string(index) + " given twice";
    seen[index] = true;
    // Names are collected only for the built-in text; in user text the name field is required but
    // ignored.
    if (names != nullptr) (*names)[index] = fields[1];
    for (int j = 0; j < columns; ++j) {
      int value;
      if (!parseNumber(fields[2 + j], value) || value < 0 || value > 255)
        return where + "byte '" + fields[2 + j] + "' is not a whole number from 0 to 255";
      bytes[static_cast<std::size_t>(index) * columns + j] = static_cast<uint8_t>(value);
    }
  }
  for (int i = 0; i < kPresetRows; ++i)
    if (!seen[i]) return "row " + std::to_string(i) + " is missing (every parameter 0..258 needs a line)";
  return {};
}

// Built once, on first use. A parse error in the built-in text is ignored: rows reached before it
// keep their names, and any row still without one is named "p" plus its index, such as "p7".
const std::vector<std::string>& names() {
  static const std::vector<std::string> list = [] {
    std::vector<std::string> found(kPresetRows);
    std::vector<uint8_t> unused;
    parse(std::string(reinterpret_cast<const char*>(builtinPresetText), builtinPresetTextSize), kPresetColumns, unused,
          &found);
    for (int i = 0; i < kPresetRows; ++i)
      if (found[i].empty()) found[i].append("p").append(std::to_string(i));
    return found;
  }();
  return list;
}

}  // namespace

std::string parsePresetText(const std::string& text, int columns, std::vector<uint8_t>& bytes) {
  return parse(text, columns, bytes, nullptr);
}

const std::string& parameterName(int index) { return names()[index]; }

// bytes must hold kPresetRows x columns values, row by row; one column is headed "value", more are
// headed i0, i1 and so on.
std::string formatPresetText(const std::vector<uint8_t>& bytes, int columns) {
  std::string out = columns == 1 ? "# One instrument's settings: parameter index, name, byte (position = byte x 0.01).\n"
                                 : "# Instrument presets: one row per parameter, one byte per instrument 0..12;\n"
                                   "# position = byte x 0.01 of the parameter's range.\n";
  out += "index\tname";
  if (columns == 1) {
    out += "\tvalue";
  } else {
    for (int j = 0; j < columns; ++j) out.append("\ti").append(std::to_string(j));
  }
  out += "\n";
  for (int i = 0; i < kPresetRows; ++i) {
    out += std::to_string(i) + "\t" + parameterName(i);
    for (int j = 0; j < columns; ++j)
      out.append("\t").append(std::to_string(bytes[static_cast<std::size_t>(i) * columns + j]));
    out += "\n";
  }
  return out;
}
