/*
 * Writes rendered 16-bit stereo PCM to a file through a byte cap. PcmFileWriter::open sets the
 * format, and begin fixes the frame count and caps LimitedFile at frames × 4 bytes. For WAV, begin
 * also writes a header announcing that size, in RF64 form when the data passes the threshold.
 * write records the peak of the samples that fit under the cap and passes every byte on, while
 * LimitedFile drops what exceeds the cap but still counts it as offered. finish rewrites the
 * header when fewer frames arrived and the output is seekable, or discards an output whose header
 * cannot be corrected, before completing the file.
 */
#include "platform/offline/pcm_file_writer.h"

#include <algorithm>
#include <bit>
#include <cstring>

// Sample bytes reach the file in the layout the renderer gave them, so they are little-endian in
// the file only on a little-endian host.
static_assert(std::endian::native == std::endian::little, "PCM and float files are written as little-endian");

namespace {

// Stores the low byte first whatever the host order; put32 and put64 build on this, so put32(p,
// 0x11223344) writes 44 33 22 11.
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v));
  put16(p + 2, static_cast<uint16_t>(v >> 16));
}

void put64(uint8_t* p, uint64_t v) {
  put32(p, static_cast<uint32_t>(v));
  put32(p + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace

// h must hold kRf64HeaderBytes when rf64 is set. For 1000 data bytes without RF64 the RIFF size is
// 1000 + 44 - 8 = 1036. With RF64 the 32-bit sizes are all ones and the true sizes sit in the
// 28-byte ds64 chunk, which with its 8-byte chunk header moves fmt and data 36 bytes on, to 80
// bytes in all.
uint32_t wavHeader(uint8_t* h, uint64_t dataBytes, bool rf64) {
  const uint32_t headerBytes = rf64 ? kRf64HeaderBytes : kWavHeaderBytes;
  std::memcpy(h, rf64 ? "RF64" : "RIFF", 4);
  put32(h + 4, rf64 ? UINT32_MAX : static_cast<uint32_t>(dataBytes + headerBytes - 8));
  std::memcpy(h + 8, "WAVE", 4);
  uint8_t* p = h + 12;
  if (rf64) {
    std::memcpy(p, "ds64", 4);
    put32(p + 4, 28);
    put64(p + 8, dataBytes + headerBytes - 8);  // RIFF size
    put64(p + 16, dataBytes);                   // data size
    put64(p + 24, dataBytes / 4);               // sample frames
    put32(p + 32, 0);                           // no table of other chunk sizes
    p += 36;
  }
  std::memcpy(p, "fmt ", 4);
  put32(p + 4, 16);
  put16(p + 8, 1);        // PCM
  put16(p + 10, 2);       // channels
  put32(p + 12, 44100);   // frames per second
  // 44100 frames × 4 bytes per frame (2 channels × 16 bits).
  put32(p + 16, 176400);  // bytes per second
  put16(p + 20, 4);       // bytes per frame
  put16(p + 22, 16);      // bits per sample
  std::memcpy(p + 24, "data", 4);
  put32(p + 28, rf64 ? UINT32_MAX : static_cast<uint32_t>(dataBytes));
  return headerBytes;
}

// Both counters are reset before opening, so a reused LimitedFile counts from zero.
std::string LimitedFile::open(const std::string& path, uint64_t maximum) {
  limit = maximum;
  accepted.store(0);
  offered.store(0);
  return file.open(path);
}

// Offered counts every byte, accepted only what fits: with limit 10, 8 accepted and 5 offered, 2
// bytes are written and accepted becomes 10. When file.write returns false, accepted stays as it
// was.
void LimitedFile::write(const void* bytes, uint64_t length) {
  const uint64_t done = accepted.load(std::memory_order_relaxed);
  offered.store(offered.load(std::memory_order_relaxed) + length, std::memory_order_release);
  const uint64_t take = std::min(length, limit - done);
  if (take == 0 || !file.write(bytes, take)) return;
  accepted.store(done + take, std::memory_order_release);
}

// Opens with a limit of 0, so nothing is kept until begin() sets the real cap; bytes written
// before begin() are only counted as offered.
std::string PcmFileWriter::open(const std::string& path, Format kind) {
  format = kind;
  expectedFrames = 0;
  largest.store(0);
  return file.open(path, 0);
}

// 44100 frames give 176400 data bytes, which stay under the default threshold and get the 44-byte
// header. The header goes straight to OutputFile, outside the cap, so the cap counts sample bytes
// only; Raw writes no header.
std::string PcmFileWriter::begin(uint64_t frames, uint64_t rf64AboveBytes) {
  expectedFrames = frames;
  const uint64_t dataBytes = frames * 4;
  rf64 = dataBytes > rf64AboveBytes;
  file.setLimit(dataBytes);
  if (format == Format::Raw) return file.error();
  // Sized for the larger RF64 form; wavHeader returns how much of it to write.
  uint8_t header[kRf64HeaderBytes];
  file.output().write(header, wavHeader(header, dataBytes, rf64));
  return file.error();
}

void PcmFileWriter::write(const void* bytes, uint32_t length) {
  // The peak of the samples kept (the device writes whole frames).
  const uint64_t room = expectedFrames * 4 - std::min(expectedFrames * 4, file.bytesAccepted());
  // Only bytes the cap will still keep are scanned: with 10 frames expected (40 bytes), 36
  // accepted and 8 offered, room is 4, so one frame is measured. A trailing odd byte is not read.
  const auto kept = static_cast<uint32_t>(std::min<uint64_t>(length, room));
  const auto* samples = static_cast<const uint8_t*>(bytes);
  int high = largest.load(std::memory_order_relaxed);
  for (uint32_t i = 0; i + 1 < kept; i += 2) {
    // The magnitude is taken in int, so -32768 gives 32768 without overflow.
    const int value = static_cast<int16_t>(samples[i] | samples[i + 1] << 8);
    high = std::max(high, value < 0 ? -value : value);
  }
  largest.store(high, std::memory_order_release);
  // Every byte goes on; LimitedFile trims at the cap and counts the rest as offered.
  file.write(bytes, length);
}

std::string PcmFileWriter::finish() {
  OutputFile& output = file.output();
  // frames() cannot exceed expectedFrames because the cap stops at expectedFrames × 4, so a
  // mismatch always means a short render.
  if (format == Format::Wav && frames() != expectedFrames && !output.failed()) {
    // Fewer frames than announced: a file is corrected, a pipe cannot be.
    uint8_t header[kRf64HeaderBytes];
    // Built for the bytes actually kept, in the RF64 form chosen by begin(), so its length equals
    // the header already written.
    const uint32_t length = wavHeader(header, file.bytesAccepted(), rf64);
    if (!output.seekable()) {
      // A pipe already carries the larger sizes, so the output is dropped and the shortfall
      // reported.
      output.discard();
      return "cannot write " + output.name() + ": the render ended after " + std::to_string(frames()) + " of the " +
             std::to_string(expectedFrames) + " frames its header announced";
    }
    // Same length as the first header, so the sample data after it is untouched.
    output.writeAt(0, header, length);
  }
  return file.finish();
}
