#include "app/input_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "song/decoded_song.h"
#include "song/preset_table.h"

namespace {

constexpr std::size_t kMaxInputBytes = 64u << 20;

std::string readFile(const std::string& path, std::vector<uint8_t>& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return "cannot read " + path + ": " + std::strerror(errno);
  bytes.clear();
  uint8_t chunk[1 << 16];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    bytes.insert(bytes.end(), chunk, chunk + got);
    if (bytes.size() > kMaxInputBytes) {
      std::fclose(file);
      return path + ": too large to be a song image or a preset table";
    }
  }
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  return failed ? "cannot read " + path : std::string{};
}

}  // namespace

std::string readSongFile(const std::string& path, std::vector<uint8_t>& image) {
  if (std::string error = readFile(path, image); !error.empty()) return error;
  if (std::string fault = validateSongImage(image.data(), image.size()); !fault.empty()) return path + ": " + fault;
  return {};
}

std::string readPresetFile(const std::string& path, std::vector<uint8_t>& table) {
  if (std::string error = readFile(path, table); !error.empty()) return error;
  if (std::string fault = validatePresetTable(table.data(), table.size()); !fault.empty()) return path + ": " + fault;
  return {};
}
