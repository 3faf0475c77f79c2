// Where an offline sound buffer sends the PCM bytes written into it.
#pragma once
#include <cstdint>

class PcmSink {
 public:
  // Called on the rendering thread with bytes as they are committed to the buffer.
  virtual void write(const void* bytes, uint32_t length) = 0;

 protected:
  ~PcmSink() = default;
};
