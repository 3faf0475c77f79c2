// The platform for rendering without a sound card or a screen: sound buffers
// that never lag and feed a sink, messages on stderr, plain threads, a dialog
// that ends at once.
#pragma once
#include <cstdint>
#include <vector>

#include "audio/platform.h"
#include "platform/offline/pcm_sink.h"

// The offline platform. Sound systems it creates send their PCM to the sink
// installed at the time the sound buffer is created.
const Platform& offlinePlatform();

// Installs the sink for sound buffers created from now on (null: drop the bytes).
void setOfflineSink(PcmSink* sink);

// A sink that keeps everything in memory (for tests).
class PcmCapture final : public PcmSink {
 public:
  void write(const void* bytes, uint32_t length) override;
  // The captured bytes as interleaved 16-bit samples, left then right.
  std::vector<int16_t> samples() const;

  std::vector<uint8_t> bytes;
};
