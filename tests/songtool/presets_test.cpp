// The preset table's readable form: the built-in table through text and back, the
// project's own source text read as the built-in bytes, an instrument row put
// into its slot, and faulty text refused with the line at fault.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/builtin_data.h"
#include "preset_text.h"

extern const uint8_t builtinPresetText[];
extern const std::size_t builtinPresetTextSize;

TEST(PresetText, TableThroughTextAndBack) {
  const std::vector<uint8_t> builtin(builtinPresetTable, builtinPresetTable + builtinPresetTableSize);
  std::vector<uint8_t> parsed;
  ASSERT_EQ(parsePresetText(std::string(reinterpret_cast<const char*>(builtinPresetText), builtinPresetTextSize),
                            kPresetColumns, parsed),
            "");
  EXPECT_EQ(parsed, builtin);  // data/presets.tsv is what the build compiled

  std::vector<uint8_t> random(kPresetTableBytes);
  for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<uint8_t>(i * 37 + i / 13);
  for (const auto& table : {builtin, random}) {
    const std::string text = formatPresetText(table, kPresetColumns);
    std::vector<uint8_t> back;
    ASSERT_EQ(parsePresetText(text, kPresetColumns, back), "");
    EXPECT_EQ(back, table);
    EXPECT_EQ(formatPresetText(back, kPresetColumns), text);
  }
  EXPECT_EQ(parameterName(0), "gain");
  EXPECT_EQ(parameterName(2), "poly");
}

TEST(PresetText, InstrumentRowIntoItsSlot) {
  std::vector<uint8_t> row(kPresetRows);
  for (int i = 0; i < kPresetRows; ++i) row[i] = static_cast<uint8_t>(i % 101);
  const std::string text = formatPresetText(row, 1);
  std::vector<uint8_t> back;
  ASSERT_EQ(parsePresetText(text, 1, back), "");
  EXPECT_EQ(back, row);
  // A table's text is not a row, nor the other way round.
  EXPECT_NE(parsePresetText(text, kPresetColumns, back), "");
  EXPECT_NE(parsePresetText(formatPresetText(std::vector<uint8_t>(kPresetTableBytes), kPresetColumns), 1, back), "");
}

TEST(PresetText, FaultyTextIsRefusedWithItsLine) {
  std::string good = formatPresetText(std::vector<uint8_t>(kPresetRows, 5), 1);
  struct Case {
    std::string from, to;
    const char* message;
  };
  const Case cases[] = {
      {"\n7\t", "\n7x\t", "line 10: index '7x' is not a whole number"},
      {"\n7\t", "\n300\t", "line 10: index 300 outside 0..258"},
      {"\n7\t", "\n6\t", "line 10: row 6 given twice"},
      {"\t5\n", "\t256\n", "byte '256' is not a whole number from 0 to 255"},
      {"\t5\n", "\t5\t6\n", "expected index, name and 1 byte separated by tabs, found 4 fields"},
      {"\n258\t", "\n#258\t", "row 258 is missing"},
  };
  for (const Case& c : cases) {
    std::string text = good;
    const std::size_t at = c.from == "\n258\t" ? text.rfind(c.from) : text.find(c.from);
    text.replace(at, c.from.size(), c.to);
    std::vector<uint8_t> bytes;
    const std::string error = parsePresetText(text, 1, bytes);
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}
