/*
 * Reads a whole file into a byte vector, capped at kMaxInputBytes, and turns each read fault into
 * a one-line message. readSongFile and readPresetFile then run the matching validator and prefix
 * its fault with the path.
 */
#include "app/input_files.h"

#include <cstring>
#include <utility>

#include "base/file_contents.h"
#include "song/decoded_song.h"
#include "song/preset_table.h"

namespace {

// 64 MiB; a larger file is refused as tooLarge before any validation.
constexpr std::size_t kMaxInputBytes = 64u << 20;

std::string readFile(const std::string& path, std::vector<uint8_t>& bytes) {
  FileContents file = readFileContents(path, kMaxInputBytes);
  switch (file.fault) {
    case FileContents::Fault::none: break;
    case FileContents::Fault::cannotOpen: return "cannot read " + path + ": " + std::strerror(file.error);
    case FileContents::Fault::tooLarge: return path + ": too large to be a song image or a preset table";
    case FileContents::Fault::cannotRead: return "cannot read " + path;
  }
  // The vector is filled only after a successful read, so on error the caller's vector is left as
  // it was.
  bytes = std::move(file.bytes);
  return {};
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
