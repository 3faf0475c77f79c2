/*
 * Writes a byte stream through a 64 KiB buffer to one of three places. Standard output and an
 * existing device or pipe are written in place; a regular or new file is written to a hidden
 * temporary file in the same folder, which commit renames over the target. Calls go in this order:
 * open, then write or writeAt, then finish (flush, sync and close), then commit. discard can
 * remove the temporary file at any point. The first failure is kept as a message and latches
 * failed(), after which writes return false. sameOutput tells whether two output names reach the
 * same file.
 */
#include "platform/offline/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

constexpr std::size_t kBufferBytes = std::size_t{1} << 16;

#ifdef _WIN32
using StatRecord = struct _stat64;
int statPath(const char* p, StatRecord* s) { return _stat64(p, s); }
int statFd(int fd, StatRecord* s) { return _fstat64(fd, s); }
// _write takes an unsigned count, so each call is capped at 1 GiB; the loop in flush writes the
// rest.
long long writeSome(int fd, const uint8_t* p, std::size_t n) {
  return _write(fd, p, static_cast<unsigned>(std::min<std::size_t>(n, 1u << 30)));
}
bool seekTo(int fd, uint64_t offset) { return _lseeki64(fd, static_cast<long long>(offset), SEEK_SET) >= 0; }
bool seekToEnd(int fd) { return _lseeki64(fd, 0, SEEK_END) >= 0; }
int syncFd(int fd) { return _commit(fd); }
int closeFd(int fd) { return _close(fd); }
int removePath(const char* p) { return _unlink(p); }
#else
using StatRecord = struct stat;
int statPath(const char* p, StatRecord* s) { return ::stat(p, s); }
int statFd(int fd, StatRecord* s) { return ::fstat(fd, s); }
long long writeSome(int fd, const uint8_t* p, std::size_t n) { return ::write(fd, p, n); }
bool seekTo(int fd, uint64_t offset) { return ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) >= 0; }
bool seekToEnd(int fd) { return ::lseek(fd, 0, SEEK_END) >= 0; }
int syncFd(int fd) {
  const int result = ::fsync(fd);
  // File systems that cannot sync have nothing more to write.
  return result != 0 && (errno == EINVAL || errno == EROFS) ? 0 : result;
}
int closeFd(int fd) { return ::close(fd); }
int removePath(const char* p) { return ::unlink(p); }
#endif

// Temporary files not yet renamed or removed, for removePendingFiles(): paths
// prepared before a slot is marked active, so a signal handler reads only
// finished strings.
struct PendingSlot {
  std::atomic<bool> active{false};
  char path[4096];
};
// Eight slots in all: a ninth pending file gets no slot and is not removed by removePendingFiles.
PendingSlot pendingSlots[8];

// The path and its terminator are copied before the flag is set, so a reader never sees a
// half-copied path. A path of 4096 bytes or more gets no slot (-1).
int claimSlot(const std::string& path) {
  if (path.size() >= sizeof pendingSlots[0].path) return -1;
  for (int i = 0; i < 8; ++i) {
    PendingSlot& slot = pendingSlots[i];
    if (slot.active.load()) continue;
    std::memcpy(slot.path, path.c_str(), path.size() + 1);
    slot.active.store(true);
    return i;
  }
  return -1;
}

// Sets the caller's index to -1, so releasing twice does nothing.
void releaseSlot(int& slot) {
  if (slot >= 0) pendingSlots[slot].active.store(false);
  slot = -1;
}

// The folder part of a path, with its separator ("" for a bare name).
std::size_t baseStart(const std::string& path) {
#ifdef _WIN32
  const std::size_t slash = path.find_last_of("/\\:");
#else
  const std::size_t slash = path.rfind('/');
#endif
  // Returns the index where the name begins: "/tmp/out.wav" gives 5, so substr(0, 5) is "/tmp/",
  // and "out.wav" gives 0.
  return slash == std::string::npos ? 0 : slash + 1;
}

}  // namespace

// A zero error code is reported as EIO.
void OutputFile::fail(int error) {
  fail(std::string(std::strerror(error != 0 ? error : EIO)));
}

// Only the first failure is kept. The message is written before the release store of the flag, so
// a thread that reads the flag with acquire also sees the message.
void OutputFile::fail(const std::string& why) {
  if (failed()) return;
  reason = "cannot write " + (path == "-" ? std::string("standard output") : path) + ": " + why;
  failure.store(true, std::memory_order_release);
}

// Returns "" on success and otherwise the reason. It first discards any earlier temporary file and
// resets all state, so one object can be reused.
std::string OutputFile::open(const std::string& name) {
  discard();
  path = name;
  target = name;
  reason.clear();
  failure.store(false);
  used = 0;
  regular = false;
  finished = false;
  committed = false;
  buffer.assign(kBufferBytes, 0);

  // Standard output is not owned, so it is never closed, and not regular, so writeAt refuses it.
  if (name == "-") {
#ifdef _WIN32
    _setmode(1, _O_BINARY);
#endif
    fd = 1;
    ownsFd = false;
    return {};
  }

  StatRecord existing{};
#ifdef _WIN32
  int mode = _S_IREAD | _S_IWRITE;
#else
  // The umask can only be read by setting it, so it is put back at once. A new file gets 0666 less
  // the mask: with umask 022, that is 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  mode_t mode = 0666 & ~mask;
#endif
  if (statPath(name.c_str(), &existing) == 0) {
    if ((existing.st_mode & S_IFMT) == S_IFDIR) {
      fail(EISDIR);
      return reason;
    }
    if ((existing.st_mode & S_IFMT) != S_IFREG) {
      // A device or a pipe: written as it is, nothing to rename.
#ifdef _WIN32
      fd = _open(name.c_str(), _O_WRONLY | _O_BINARY);
#else
      fd = ::open(name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
#endif
      if (fd < 0) {
        fail(errno);
        return reason;
      }
      ownsFd = true;
      return {};
    }
#ifndef _WIN32
    // A file that may not be written is not replaced either.
    if (::access(name.c_str(), W_OK) != 0) {
      fail(errno);
      return reason;
    }
    // Replace the file a symbolic link points to, not the link; keep its mode.
    if (char* resolved = ::realpath(name.c_str(), nullptr); resolved != nullptr) {
      target = resolved;
      std::free(resolved);
    }
    // Keeps every permission bit of the replaced file, setuid, setgid and sticky included.
    mode = existing.st_mode & 07777;
#endif
  } else if (errno != ENOENT) {
    fail(errno);
    return reason;
  }

  const std::size_t base = baseStart(target);
  // "/music/song.wav" gives the stem "/music/.song.wav": a hidden name in the same folder, so the
  // rename in commit stays within one file system.
  const std::string stem = target.substr(0, base) + "." + target.substr(base);
#ifdef _WIN32
  // Up to 100 names built from the process id and attempt number. An existing name (EEXIST) moves
  // on to the next one; any other error stops the loop.
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temporary = stem + "." + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(attempt);
    fd = _open(temporary.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
#else
  std::string pattern = stem + ".XXXXXX";
  // mkostemp fills in the XXXXXX in place, so the pattern becomes the real name. The file is
  // created with mode 0600, hence the fchmod to the intended mode.
  fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  temporary = pattern;
  if (fd >= 0 && ::fchmod(fd, mode) != 0) {
    const int error = errno;
    discard();
    fail(error);
    return reason;
  }
#endif
  // The name is cleared so that discard does not unlink a file that was never created.
  if (fd < 0) {
    const int error = errno;
    temporary.clear();
    fail(error);
    return reason;
  }
  ownsFd = true;
  regular = true;
  // If no slot is free, the file is still written; only removePendingFiles will not see it.
  pendingSlot = claimSlot(temporary);
  return {};
}

// Retries on EINTR and counts a write of zero bytes as EIO. Once a write fails, the unsent bytes
// are dropped, since used is reset either way.
bool OutputFile::flush() {
  std::size_t done = 0;
  while (done < used && !failed()) {
    const long long n = writeSome(fd, buffer.data() + done, used - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      fail(n == 0 ? EIO : errno);
    }
  }
  used = 0;
  return !failed();
}

// Copies into the buffer and flushes each time it fills. Writing 100 KiB into an empty buffer
// flushes 64 KiB and keeps 36 KiB until the next fill, writeAt or finish.
bool OutputFile::write(const void* bytes, std::size_t length) {
  if (fd < 0 || failed()) return false;
  const auto* p = static_cast<const uint8_t*>(bytes);
  while (length > 0) {
    const std::size_t take = std::min(length, buffer.size() - used);
    std::memcpy(buffer.data() + used, p, take);
    used += take;
    p += take;
    length -= take;
    if (used == buffer.size() && !flush()) return false;
  }
  return true;
}

// Works on regular files only. Buffered bytes are flushed first so they land before the seek. The
// new bytes are flushed at `offset`, then the position goes back to the end so later writes
// append.
bool OutputFile::writeAt(uint64_t offset, const void* bytes, std::size_t length) {
  if (fd < 0 || !regular || !flush()) return false;
  if (!seekTo(fd, offset)) {
    fail(errno);
    return false;
  }
  const bool written = write(bytes, length) && flush();
  if (written && !seekToEnd(fd)) fail(errno);
  return !failed();
}

std::string OutputFile::finish() {
  if (fd < 0) {
    // Finishing twice, or after commit, changes nothing.
    if (!finished && !committed && !failed()) fail("the file is not open");
    return error();
  }
  flush();
  // Only a temporary file is synced, so its data is on disk before commit's rename replaces the
  // old file. Standard output and devices are not synced.
  if (!failed() && !temporary.empty() && syncFd(fd) != 0) fail(errno);
  if (ownsFd && closeFd(fd) != 0) fail(errno);
  fd = -1;
  finished = true;
  // A failed finish removes the temporary file, so nothing half-written is left and the target is
  // untouched.
  if (failed()) discard();
  return error();
}

// Finishes first if needed. The rename replaces the target in one step, so readers see either the
// old file or the whole new one. On failure, discard removes the temporary file and the target
// stays as it was.
std::string OutputFile::commit() {
  if (!finished && !finish().empty()) return reason;
  if (failed()) return reason;
  if (!temporary.empty()) {
#ifdef _WIN32
    if (!MoveFileExA(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING))
      fail("cannot replace it (Windows error " + std::to_string(GetLastError()) + ")");
#else
    if (std::rename(temporary.c_str(), target.c_str()) != 0) fail(errno);
#endif
    if (failed()) {
      discard();
      return reason;
    }
    releaseSlot(pendingSlot);
    temporary.clear();
  }
  committed = true;
  return {};
}

// Closes the descriptor only if it was opened here, then unlinks the temporary file. The reason
// and the committed flag are left as they are.
void OutputFile::discard() {
  if (fd >= 0 && ownsFd) closeFd(fd);
  fd = -1;
  finished = false;
  if (!temporary.empty()) removePath(temporary.c_str());
  releaseSlot(pendingSlot);
  temporary.clear();
}

// Reads only the slot flags and paths prepared in advance, and allocates nothing.
void OutputFile::removePendingFiles() {
  for (PendingSlot& slot : pendingSlots)
    if (slot.active.load()) removePath(slot.path);
}

bool sameOutput(const std::string& a, const std::string& b) {
  if (a == "-" && b == "-") return true;
  if (a == "-" || b == "-") {
    // Standard output may also be reached by a name such as /dev/stdout.
    const std::string& other = a == "-" ? b : a;
    StatRecord out{}, named{};
    if (statFd(1, &out) != 0 || statPath(other.c_str(), &named) != 0) return false;
    // When standard output is a character device, such as a terminal, nothing named counts as the
    // same output.
    return (out.st_mode & S_IFMT) != S_IFCHR && out.st_dev == named.st_dev && out.st_ino == named.st_ino &&
           out.st_ino != 0;
  }
#ifdef _WIN32
  if (a == b) return true;
  char fullA[_MAX_PATH], fullB[_MAX_PATH];
  if (_fullpath(fullA, a.c_str(), sizeof fullA) == nullptr || _fullpath(fullB, b.c_str(), sizeof fullB) == nullptr)
    return false;
  return _stricmp(fullA, fullB) == 0;
#else
  StatRecord first{}, second{};
  const bool firstExists = ::stat(a.c_str(), &first) == 0;
  const bool secondExists = ::stat(b.c_str(), &second) == 0;
  // An identical name is the same output unless it is an existing character device: writing
  // /dev/null twice is no clash.
  if (a == b) return !firstExists || !S_ISCHR(first.st_mode);
  if (firstExists && secondExists)
    return S_ISCHR(first.st_mode) ? false : first.st_dev == second.st_dev && first.st_ino == second.st_ino;
  // One name exists and the other does not, so they cannot be one file.
  if (firstExists || secondExists) return false;
  // Two new names: the same file when their folders are the same and the names match.
  const auto where = [](const std::string& p) -> std::string {
    const std::size_t base = baseStart(p);
    const std::string folder = base == 0 ? "." : p.substr(0, base);
    char* resolved = ::realpath(folder.c_str(), nullptr);
    if (resolved == nullptr) return {};
    std::string full = std::string(resolved) + "/" + p.substr(base);
    std::free(resolved);
    return full;
  };
  const std::string fullA = where(a);
  return !fullA.empty() && fullA == where(b);
#endif
}
