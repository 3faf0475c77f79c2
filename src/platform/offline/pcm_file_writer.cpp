#include "platform/offline/pcm_file_writer.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "PCM and float files are written as little-endian");

namespace {

constexpr uint32_t kWavHeaderBytes = 44;

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v));
  put16(p + 2, static_cast<uint16_t>(v >> 16));
}

// A canonical 44-byte header for 16-bit stereo PCM at 44100 Hz.
void wavHeader(uint8_t* h, uint64_t dataBytes) {
  const auto data = static_cast<uint32_t>(std::min<uint64_t>(dataBytes, UINT32_MAX - kWavHeaderBytes));
  std::memcpy(h, "RIFF", 4);
  put32(h + 4, data + kWavHeaderBytes - 8);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put32(h + 16, 16);
  put16(h + 20, 1);       // PCM
  put16(h + 22, 2);       // channels
  put32(h + 24, 44100);   // frames per second
  put32(h + 28, 176400);  // bytes per second
  put16(h + 32, 4);       // bytes per frame
  put16(h + 34, 16);      // bits per sample
  std::memcpy(h + 36, "data", 4);
  put32(h + 40, data);
}

}  // namespace

LimitedFile::~LimitedFile() { close(); }

std::string LimitedFile::open(const std::string& name, uint64_t maximum) {
  path = name;
  limit = maximum;
  accepted.store(0);
  failed = false;
  if (name == "-") {
    file = stdout;
    ownsFile = false;
  } else {
    file = std::fopen(name.c_str(), "wb");
    ownsFile = true;
    if (file == nullptr) return "cannot write " + name + ": " + std::strerror(errno);
  }
  std::setvbuf(file, nullptr, _IOFBF, 1 << 16);
  return {};
}

void LimitedFile::write(const void* bytes, uint64_t length) {
  const uint64_t done = accepted.load(std::memory_order_relaxed);
  const uint64_t take = std::min(length, limit - done);
  if (take == 0 || file == nullptr) return;
  if (std::fwrite(bytes, 1, take, file) != take) failed = true;
  accepted.store(done + take, std::memory_order_release);
}

bool LimitedFile::seekable() const { return file != nullptr && std::ftell(file) >= 0; }

std::string LimitedFile::close() {
  if (file == nullptr) return {};
  if (std::fflush(file) != 0) failed = true;
  if (ownsFile && std::fclose(file) != 0) failed = true;
  file = nullptr;
  return failed ? "cannot write " + path + ": " + std::strerror(errno) : std::string{};
}

std::string PcmFileWriter::open(const std::string& path, Format kind, uint64_t frameLimit) {
  format = kind;
  const uint64_t byteLimit = frameLimit == LimitedFile::kNoLimit ? LimitedFile::kNoLimit : frameLimit * 4;
  std::string error = file.open(path, byteLimit);
  if (!error.empty() || format == Format::Raw) return error;
  // Known length: the header is final at once (the file may be a pipe);
  // otherwise it is completed by close().
  uint8_t header[kWavHeaderBytes];
  wavHeader(header, byteLimit == LimitedFile::kNoLimit ? 0 : byteLimit);
  if (std::fwrite(header, 1, sizeof header, file.handle()) != sizeof header) return "cannot write " + path;
  return {};
}

std::string PcmFileWriter::close() {
  if (format == Format::Wav && file.handle() != nullptr && file.seekable()) {
    uint8_t header[kWavHeaderBytes];
    wavHeader(header, file.bytesAccepted());
    if (std::fseek(file.handle(), 0, SEEK_SET) == 0) std::fwrite(header, 1, sizeof header, file.handle());
  }
  return file.close();
}
