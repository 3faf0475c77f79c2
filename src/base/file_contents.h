// A whole file read into memory, for the inputs the front ends take from disk. The
// reason for a failure is given as a kind and an errno value, so that each front end
// words its own message.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct FileContents {
  enum class Fault {
    none,
    cannotOpen,  // error: why the file did not open
    tooLarge,    // more than the limit given: nothing is kept
    cannotRead,  // error: why a read failed (a directory on Linux, an I/O error)
  };
  Fault fault = Fault::none;
  int error = 0;               // errno of the failed open or read, never 0 for those
  std::vector<uint8_t> bytes;  // the whole file when fault is none, otherwise empty
};

// Reads the file at `path` whole, refusing one of more than maxBytes.
FileContents readFileContents(const std::string& path, std::size_t maxBytes);
