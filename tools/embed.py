#!/usr/bin/env python3
"""Turns a binary file into a C++ source defining a byte array and its size."""
import sys


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: embed.py INPUT NAME OUTPUT.cpp")
    data = open(sys.argv[1], "rb").read()
    name = sys.argv[2]
    lines = []
    for i in range(0, len(data), 20):
        lines.append("  " + ",".join(str(b) for b in data[i:i + 20]) + ",")
    with open(sys.argv[3], "w") as out:
        out.write("// Generated from %s; do not edit.\n" % sys.argv[1])
        out.write("#include <cstddef>\n#include <cstdint>\n\n")
        out.write("extern const uint8_t %s[] = {\n%s\n};\n" % (name, "\n".join(lines) or "  0,"))
        out.write("extern const std::size_t %sSize = %d;\n" % (name, len(data)))


if __name__ == "__main__":
    main()
