// Whole-file reads and writes for the song tool. A write goes through songrender's
// OutputFile: a temporary file beside the target, renamed over it only when
// everything was written and synced, so a failed write never leaves a file that
// looks complete and an existing file stays as it was.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Empty string on success; refuses files above maxBytes.
std::string readWholeFile(const std::string& path, std::vector<uint8_t>& bytes, std::size_t maxBytes = 64u << 20);

// Empty string on success. `executable` gives the file the execute permission
// (on systems that have one).
std::string writeWholeFile(const std::string& path, const uint8_t* bytes, std::size_t size, bool executable = false);
inline std::string writeWholeFile(const std::string& path, const std::vector<uint8_t>& bytes, bool executable = false) {
  return writeWholeFile(path, bytes.data(), bytes.size(), executable);
}
inline std::string writeWholeFile(const std::string& path, const std::string& text) {
  return writeWholeFile(path, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}
