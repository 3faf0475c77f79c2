/*
 * OfflineSoundBuffer keeps its looping memory in a vector and reports both cursors at
 * lastWriteEnd, so a caller never sees bytes waiting to be played. lock hands out one region, or
 * two when the range wraps past the end, and remembers the offset. unlock sends the committed
 * regions to the sink only after play has been called, then moves the cursor past them.
 * OfflineSoundSystem binds every buffer it creates to its own sink.
 */
#include "platform/offline/offline_sound_buffer.h"

#include <algorithm>

OfflineSoundBuffer::OfflineSoundBuffer(uint32_t bytes, PcmSink* sink) : memory(bytes), sink(sink) {}

HResult OfflineSoundBuffer::getCurrentPosition(uint32_t* playCursor, uint32_t* writeCursor) {
  if (playCursor != nullptr) *playCursor = lastWriteEnd;
  if (writeCursor != nullptr) *writeCursor = lastWriteEnd;
  return kResultOk;
}

// Example with a 100-byte buffer: offset 90 and 30 bytes give region1 at 90 for 10 bytes and
// region2 at 0 for 20. An offset past the end, zero bytes, or more than the whole buffer is
// refused.
HResult OfflineSoundBuffer::lock(uint32_t offset, uint32_t bytes, void** region1, uint32_t* length1,
                                 void** region2, uint32_t* length2, uint32_t) {
  const auto size = static_cast<uint32_t>(memory.size());
  if (offset >= size || bytes == 0 || bytes > size) return kResultInvalidParam;
  const uint32_t first = std::min(bytes, size - offset);
  *region1 = memory.data() + offset;
  *length1 = first;
  *region2 = first < bytes ? memory.data() : nullptr;
  *length2 = bytes - first;
  lockedOffset = offset;
  return kResultOk;
}

HResult OfflineSoundBuffer::unlock(void* region1, uint32_t length1, void* region2, uint32_t length2) {
  if (played && sink != nullptr) {
    if (region1 != nullptr && length1 > 0) sink->write(region1, length1);
    if (region2 != nullptr && length2 > 0) sink->write(region2, length2);
  }
  // Priming fills the whole buffer and leaves the play cursor where the last block
  // ended: a device started again finds it caught up, as this buffer always is.
  const uint64_t written = uint64_t{length1} + length2;
  // A commit as large as the buffer leaves the cursor where it was. Otherwise it wraps: offset 90
  // plus 30 bytes in 100 puts the cursor at 20.
  if (written < memory.size()) lastWriteEnd = static_cast<uint32_t>((lockedOffset + written) % memory.size());
  return kResultOk;
}

HResult OfflineSoundBuffer::play(uint32_t, uint32_t, uint32_t) {
  played = true;
  return kResultOk;
}

HResult OfflineSoundSystem::createSoundBuffer(const BufferDescription& description, SoundBuffer** buffer) {
  *buffer = nullptr;
  // Only a lower size bound is checked here; the format in the description is not looked at.
  if (description.bufferBytes < 4) return kResultInvalidParam;
  *buffer = new OfflineSoundBuffer(description.bufferBytes, sink);
  return kResultOk;
}
