/*
 * Reads a whole file through readFileContents under a size limit and writes one through
 * OutputFile's open, write and commit, turning each failure into a one-line message; an empty
 * string means success.
 */
#include "file_io.h"

#include <cerrno>
#include <cstring>
#include <utility>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "base/file_contents.h"
#include "platform/offline/output_file.h"

std::string readWholeFile(const std::string& path, std::vector<uint8_t>& bytes, std::size_t maxBytes) {
  FileContents file = readFileContents(path, maxBytes);
  switch (file.fault) {
    case FileContents::Fault::none: break;
    case FileContents::Fault::cannotOpen: return "cannot read " + path + ": " + std::strerror(file.error);
    case FileContents::Fault::tooLarge:
      // The limit is shown in whole MiB, rounded down: the default 64 << 20 prints 64.
      return path + ": larger than " + std::to_string(maxBytes >> 20) + " MiB, too large for this";
    case FileContents::Fault::cannotRead: return "cannot read " + path;
  }
  bytes = std::move(file.bytes);
  return {};
}

std::string writeWholeFile(const std::string& path, const uint8_t* bytes, std::size_t size, bool executable) {
  OutputFile file;
  if (std::string error = file.open(path); !error.empty()) return error;
  file.write(bytes, size);
  if (std::string error = file.commit(); !error.empty()) return error;
#ifndef _WIN32
  // Execute permission wherever the file may be read.
  struct stat status;
  // Runs only after commit and only on a regular file; each read bit is copied two places down to
  // its execute bit, so 0644 becomes 0755 and 0640 becomes 0750.
  if (executable && stat(path.c_str(), &status) == 0 && (status.st_mode & S_IFMT) == S_IFREG &&
      chmod(path.c_str(), (status.st_mode & 07777) | ((status.st_mode & 0444) >> 2)) != 0)
    return "cannot make " + path + " executable: " + std::strerror(errno);
#else
  (void)executable;
#endif
  return {};
}
