// A looping sound buffer whose play cursor never lags: it always stands at the
// end of the last block written, so the device renders whenever it is asked.
// Every block committed after the buffer first plays goes to the sink; the
// silence written before (priming) does not.
#pragma once
#include <cstdint>
#include <vector>

#include "audio/sound_buffer.h"
#include "platform/offline/pcm_sink.h"

class OfflineSoundBuffer final : public SoundBuffer {
 public:
  OfflineSoundBuffer(uint32_t bytes, PcmSink* sink);

  HResult getCurrentPosition(uint32_t* playCursor, uint32_t* writeCursor) override;
  HResult lock(uint32_t offset, uint32_t bytes, void** region1, uint32_t* length1, void** region2,
               uint32_t* length2, uint32_t flags) override;
  HResult unlock(void* region1, uint32_t length1, void* region2, uint32_t length2) override;
  HResult restore() override { return kResultOk; }
  HResult setCurrentPosition(uint32_t) override { return kResultOk; }
  HResult play(uint32_t reserved1, uint32_t priority, uint32_t flags) override;
  HResult stop() override { return kResultOk; }
  void release() override { delete this; }

  const std::vector<uint8_t>& contents() const { return memory; }

 private:
  ~OfflineSoundBuffer() = default;

  std::vector<uint8_t> memory;
  PcmSink* sink;
  uint32_t lockedOffset = 0;
  uint32_t lastWriteEnd = 0;
  bool played = false;
};

// Creates offline buffers that all feed one sink (null: the bytes are dropped).
class OfflineSoundSystem final : public SoundSystem {
 public:
  explicit OfflineSoundSystem(PcmSink* sink) : sink(sink) {}

  HResult setCooperativeLevel(void*, uint32_t) override { return kResultOk; }
  HResult createSoundBuffer(const BufferDescription& description, SoundBuffer** buffer) override;
  void release() override { delete this; }

 private:
  ~OfflineSoundSystem() = default;

  PcmSink* sink;
};
