/*
 * Reads a file whole in 64 KiB chunks into a FileContents, stopping with tooLarge as soon as the
 * total would pass maxBytes. Open and read failures keep their errno, or EIO when errno was left
 * at 0.
 */
#include "base/file_contents.h"

#include <cerrno>
#include <cstdio>

FileContents readFileContents(const std::string& path, std::size_t maxBytes) {
  FileContents contents;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    contents.fault = FileContents::Fault::cannotOpen;
    contents.error = errno != 0 ? errno : EIO;
    return contents;
  }
  uint8_t chunk[1 << 16];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    // Compared against the room left rather than the sum, so the test cannot overflow. With
    // maxBytes 100000 and 65536 bytes kept, a second chunk of 65536 exceeds the 34464 left and the
    // file is refused.
    if (got > maxBytes - contents.bytes.size()) {
      std::fclose(file);
      return {FileContents::Fault::tooLarge, 0, {}};
    }
    contents.bytes.insert(contents.bytes.end(), chunk, chunk + got);
  }
  if (std::ferror(file) != 0) {
    const int error = errno;
    std::fclose(file);
    return {FileContents::Fault::cannotRead, error != 0 ? error : EIO, {}};
  }
  std::fclose(file);
  return contents;
}
