// An output file that is never left looking complete when it is not.
//
// A regular file, or a name that does not exist yet, is written to a temporary
// file beside it (".NAME.XXXXXX" in the same folder) that commit() renames into
// place; until then an existing file of that name is untouched, and a file that
// is discarded (a failure, the destructor, a signal) leaves nothing behind. A
// device or a pipe ("-" is standard output) is written directly. Every write is
// checked: the first failure is kept with its reason and later writes are dropped.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() { discard(); }

  // Returns an empty string on success, otherwise "cannot write NAME: reason".
  std::string open(const std::string& path);
  // Buffered; false once any write has failed. One writing thread at a time.
  bool write(const void* bytes, std::size_t length);
  // Writes bytes at an offset from the start (a header completed at the end);
  // only for seekable outputs. False on failure.
  bool writeAt(uint64_t offset, const void* bytes, std::size_t length);
  // Flushes, syncs and closes; the file is complete but not yet in place.
  // Returns an empty string on success, otherwise the first failure's reason
  // (then the file is discarded).
  std::string finish();
  // Finishes (if not done) and renames the temporary file into place. Several
  // outputs of one run are all finished first, then committed.
  std::string commit();
  // Closes and removes the temporary file, if any; the target stays as it was.
  void discard();

  bool isOpen() const { return fd >= 0; }
  // A regular file (the header can be completed at the end).
  bool seekable() const { return regular; }
  bool failed() const { return failure.load(std::memory_order_acquire); }
  // The reason of the first failure ("cannot write NAME: ..."), empty if none.
  std::string error() const { return failed() ? reason : std::string{}; }
  const std::string& name() const { return path; }

  // Removes every temporary file not yet committed or discarded. Safe to call
  // from a signal handler (it only unlinks paths prepared at open()).
  static void removePendingFiles();

 private:
  bool flush();
  void fail(int error);
  void fail(const std::string& why);

  std::string path;    // as given
  std::string target;  // the file the temporary replaces (symbolic links resolved)
  std::string temporary;
  int fd = -1;
  bool ownsFd = false;
  bool regular = false;
  bool finished = false;
  bool committed = false;
  int pendingSlot = -1;
  std::vector<uint8_t> buffer;
  std::size_t used = 0;
  std::atomic<bool> failure{false};
  std::string reason;
};

// True when two output names would write to the same file: both "-", the same
// path, or the same existing file (device and inode; character devices such as
// /dev/null excepted, where writing twice does no harm).
bool sameOutput(const std::string& a, const std::string& b);
