// File sinks for rendered sound: 16-bit stereo 44100 Hz WAV, or the raw bytes.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "platform/offline/output_file.h"
#include "platform/offline/pcm_sink.h"

// An output file (see OutputFile) that keeps at most `limit` bytes and counts
// what was offered beyond them.
class LimitedFile {
 public:
  static constexpr uint64_t kNoLimit = UINT64_MAX;

  // Returns an empty string on success, otherwise the reason.
  std::string open(const std::string& path, uint64_t limit = kNoLimit);
  void setLimit(uint64_t bytes) { limit = bytes; }
  void write(const void* bytes, uint64_t length);
  // Completes the file, then puts it in place (see OutputFile); empty on success.
  std::string finish() { return file.finish(); }
  std::string commit() { return file.commit(); }

  uint64_t bytesAccepted() const { return accepted.load(std::memory_order_acquire); }
  uint64_t bytesOffered() const { return offered.load(std::memory_order_acquire); }
  bool full() const { return bytesAccepted() >= limit; }
  bool failed() const { return file.failed(); }
  std::string error() const { return file.error(); }
  OutputFile& output() { return file; }

 private:
  OutputFile file;
  uint64_t limit = kNoLimit;
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> offered{0};
};

// Where the 32-bit size fields of a WAV header end: data past this many bytes is
// written as RF64, the 64-bit form of WAV (its sizes in a "ds64" chunk).
inline constexpr uint64_t kWavMaxDataBytes = UINT32_MAX - 36;

// The header of 16-bit stereo 44100 Hz PCM holding `dataBytes`: the canonical
// 44 bytes, or 80 bytes of RF64 when `rf64` (then the 32-bit sizes are all ones).
// Returns its length.
uint32_t wavHeader(uint8_t* out, uint64_t dataBytes, bool rf64);
inline constexpr uint32_t kWavHeaderBytes = 44;
inline constexpr uint32_t kRf64HeaderBytes = 80;

class PcmFileWriter final : public PcmSink {
 public:
  enum class Format { Wav, Raw };

  // Opens the file (nothing is written yet). Empty on success, otherwise the reason.
  std::string open(const std::string& path, Format format);
  // frames: how many frames the render will give; a WAV header says so at once
  // (right also on a pipe) and no more are kept. A WAV whose data passes
  // rf64AboveBytes is written as RF64 (tests lower the threshold).
  std::string begin(uint64_t frames, uint64_t rf64AboveBytes = kWavMaxDataBytes);
  void write(const void* bytes, uint32_t length) override;
  // Corrects the header where fewer frames came and the file can be rewritten,
  // and completes the file; commit() then puts it in place. Empty on success,
  // otherwise the reason.
  std::string finish();
  std::string commit() { return file.commit(); }

  uint64_t frames() const { return file.bytesAccepted() / 4; }
  uint64_t framesOffered() const { return file.bytesOffered() / 4; }
  bool full() const { return file.full(); }
  bool failed() const { return file.failed(); }
  std::string error() const { return file.error(); }
  // The largest magnitude of any sample kept (32768 for -32768).
  int peak() const { return largest.load(std::memory_order_acquire); }

 private:
  LimitedFile file;
  Format format = Format::Raw;
  uint64_t expectedFrames = 0;
  bool rf64 = false;
  std::atomic<int> largest{0};
};
