// File sinks for rendered sound: 16-bit stereo 44100 Hz WAV, or the raw bytes.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/offline/pcm_sink.h"

// A binary output file ("-" is standard output) that accepts at most `limit`
// bytes and drops the rest. Write errors are remembered, not reported at once.
class LimitedFile {
 public:
  static constexpr uint64_t kNoLimit = UINT64_MAX;

  LimitedFile() = default;
  LimitedFile(const LimitedFile&) = delete;
  LimitedFile& operator=(const LimitedFile&) = delete;
  ~LimitedFile();

  // Returns an empty string on success, otherwise the reason.
  std::string open(const std::string& path, uint64_t limit);
  void write(const void* bytes, uint64_t length);
  // Flushes and closes; returns an empty string when every byte was written.
  std::string close();

  uint64_t bytesAccepted() const { return accepted.load(std::memory_order_acquire); }
  bool full() const { return bytesAccepted() >= limit; }
  bool seekable() const;
  std::FILE* handle() const { return file; }

 private:
  std::string path;
  std::FILE* file = nullptr;
  bool ownsFile = false;
  bool failed = false;
  uint64_t limit = kNoLimit;
  std::atomic<uint64_t> accepted{0};
};

class PcmFileWriter final : public PcmSink {
 public:
  enum class Format { Wav, Raw };

  // frameLimit: at most this many frames are kept (LimitedFile::kNoLimit: all).
  std::string open(const std::string& path, Format format, uint64_t frameLimit);
  void write(const void* bytes, uint32_t length) override { file.write(bytes, length); }
  // Completes the WAV header with the final sizes and closes the file.
  std::string close();

  uint64_t frames() const { return file.bytesAccepted() / 4; }
  bool full() const { return file.full(); }

 private:
  LimitedFile file;
  Format format = Format::Raw;
};
