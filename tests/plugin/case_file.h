// A plugin test case as the hosts read it: the instrument's bytes, the frames to
// render and the events (notes and parameter changes) at host frames.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

struct CaseEvent {
  int64_t frame;
  char kind;  // 'n' note on, 'f' note off, 'p' parameter
  int index;  // note, or parameter index
  int velocity;
  int byte;     // parameter: the preset byte (reference render)
  float value;  // parameter: the host value
};

struct TestCase {
  std::string bytes;  // the column text
  int64_t frames = 0;
  std::vector<CaseEvent> events;
};

inline std::string readText(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
  }
  return text;
}

// case.txt: "bytes B0 B1 ... B258", "frames N", then one event a line:
// "FRAME on NOTE VELOCITY", "FRAME off NOTE", "FRAME param INDEX BYTE VALUE".
inline bool readCase(const std::string& path, TestCase& c) {
  const std::string text = readText(path);
  if (text.empty()) return false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.rfind("bytes ", 0) == 0) {
      c.bytes = line.substr(6);
    } else if (line.rfind("frames ", 0) == 0) {
      c.frames = std::atoll(line.c_str() + 7);
    } else if (!line.empty()) {
      CaseEvent e{};
      char kind[16] = {};
      long long frame = 0;
      if (std::sscanf(line.c_str(), "%lld %15s %d %d %f", &frame, kind, &e.index, &e.byte, &e.value) < 3) return false;
      e.frame = frame;
      if (std::strcmp(kind, "on") == 0) {
        e.kind = 'n';
        e.velocity = e.byte;
      } else if (std::strcmp(kind, "off") == 0) {
        e.kind = 'f';
      } else if (std::strcmp(kind, "param") == 0) {
        e.kind = 'p';
      } else {
        return false;
      }
      c.events.push_back(e);
    }
  }
  return !c.bytes.empty() && c.frames > 0;
}

// The player's 16-bit conversion of a host sample (full scale 1.0 = 32768).
inline int16_t toPcm(float y) {
  const float s = y * 32768.0f;
  if (s != s) return 0;
  const float r = __builtin_nearbyintf(s);
  if (r >= 32767.0f) return 32767;
  if (r <= -32768.0f) return -32768;
  return static_cast<int16_t>(r);
}

// A simple seeded generator for buffer sizes (the same on every platform).
struct SizeRandom {
  uint64_t state;
  explicit SizeRandom(uint64_t seed) : state(seed * 2862933555777941757ull + 3037000493ull) {}
  uint32_t next(uint32_t low, uint32_t high) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return low + static_cast<uint32_t>((state >> 33) % (high - low + 1));
  }
};

// Writes interleaved 16-bit PCM and interleaved float32, both little-endian.
struct Output {
  std::vector<int16_t> pcm;
  std::vector<float> floats;
  void add(const float* left, const float* right, uint32_t frames) {
    for (uint32_t i = 0; i < frames; ++i) {
      pcm.push_back(toPcm(left[i]));
      pcm.push_back(toPcm(right[i]));
      floats.push_back(left[i]);
      floats.push_back(right[i]);
    }
  }
  bool write(const std::string& prefix) const {
    FILE* a = std::fopen((prefix + ".raw").c_str(), "wb");
    FILE* b = std::fopen((prefix + ".f32").c_str(), "wb");
    bool ok = a != nullptr && b != nullptr;
    if (ok) ok = std::fwrite(pcm.data(), 2, pcm.size(), a) == pcm.size();
    if (ok) ok = std::fwrite(floats.data(), 4, floats.size(), b) == floats.size();
    if (a != nullptr) std::fclose(a);
    if (b != nullptr) std::fclose(b);
    return ok;
  }
};
