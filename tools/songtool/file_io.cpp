#include "file_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "platform/offline/output_file.h"

std::string readWholeFile(const std::string& path, std::vector<uint8_t>& bytes, std::size_t maxBytes) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return "cannot read " + path + ": " + std::strerror(errno);
  bytes.clear();
  uint8_t chunk[1 << 16];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    bytes.insert(bytes.end(), chunk, chunk + got);
    if (bytes.size() > maxBytes) {
      std::fclose(file);
      return path + ": larger than " + std::to_string(maxBytes >> 20) + " MiB, too large for this";
    }
  }
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  return failed ? "cannot read " + path : std::string{};
}

std::string writeWholeFile(const std::string& path, const uint8_t* bytes, std::size_t size, bool executable) {
  OutputFile file;
  if (std::string error = file.open(path); !error.empty()) return error;
  file.write(bytes, size);
  if (std::string error = file.commit(); !error.empty()) return error;
#ifndef _WIN32
  // Execute permission wherever the file may be read.
  struct stat status;
  if (executable && stat(path.c_str(), &status) == 0 && (status.st_mode & S_IFMT) == S_IFREG &&
      chmod(path.c_str(), (status.st_mode & 07777) | ((status.st_mode & 0444) >> 2)) != 0)
    return "cannot make " + path + " executable: " + std::strerror(errno);
#else
  (void)executable;
#endif
  return {};
}
