"""Tests of the preset compiler: malformed tables are refused with the line."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import presetc  # noqa: E402


def table_text(edit=None):
    lines = ["# comment", "index\tname\t" + "\t".join("i%d" % j for j in range(13))]
    for i in range(259):
        lines.append("%d\tp%d\t" % (i, i) + "\t".join(["50"] * 13))
    if edit:
        edit(lines)
    return "\n".join(lines) + "\n"


class Presets(unittest.TestCase):
    def test_a_complete_table_compiles_row_after_row(self):
        def edit(lines):
            lines[2 + 7] = "7\tp7\t" + "\t".join(str(j) for j in range(13))
        table = presetc.parse_presets(table_text(edit))
        self.assertEqual(table[7], list(range(13)))
        self.assertEqual(presetc.figures(table)["differing rows"], 1)
        self.assertEqual(presetc.figures(table)["bytes 50"], 258 * 13)

    def test_malformed_tables_name_the_line(self):
        cases = [
            (lambda l: l.__setitem__(4, "2\tp2\t1\t2"), "presets:5: expected index, name and 13 bytes, found 4"),
            (lambda l: l.__setitem__(4, "2\tp2\t" + "\t".join(["101"] * 13)), "presets:5: byte 101 outside 0..100"),
            (lambda l: l.__setitem__(4, "1\tp1\t" + "\t".join(["0"] * 13)), "presets:5: row 1 given twice"),
            (lambda l: l.__setitem__(4, "x\tp2\t" + "\t".join(["0"] * 13)), "presets:5: index and bytes must be whole"),
            (lambda l: l.pop(), "presets: missing rows 258"),
        ]
        for edit, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(presetc.PresetError) as caught:
                    presetc.parse_presets(table_text(edit))
                self.assertIn(message, str(caught.exception))


if __name__ == "__main__":
    unittest.main()
