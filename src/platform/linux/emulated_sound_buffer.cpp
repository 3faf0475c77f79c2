/*
 * Emulates a looping sound buffer in memory, shared by two threads. The writer's lock() hands out
 * slices of `staging`. unlock() copies them into the atomic word `ring` through commit() and then
 * publishes `committedEnd`. The card's fetch() reads `ring` from `playCursor` and moves the cursor
 * forward. fetchFollowingWriter() uses committedAhead() so that it reads only bytes the writer has
 * already committed. lock() and unlock() must be called in pairs with the same regions, and only
 * the writer thread calls them.
 */
#include "platform/linux/emulated_sound_buffer.h"

#include <time.h>

#include <algorithm>
#include <cstring>

#include "platform/linux/play_cursor_signal.h"

// The ring holds (bufferBytes + 3) / 4 words, so a size that is not a multiple of 4 ends in a
// partly used word. The trailing () zero-fills staging.
EmulatedSoundBuffer::EmulatedSoundBuffer(uint32_t bufferBytes, uint32_t fetchBytes, PauseHook pause,
                                         ReleaseHook onRelease, void* context)
    : bufferBytes(bufferBytes),
      fetchBytes(fetchBytes),
      ring(new std::atomic<uint32_t>[(bufferBytes + 3) / 4]),
      staging(new uint8_t[bufferBytes]()),
      pauseHook(pause),
      releaseHook(onRelease),
      context(context) {
  // The ring starts as zeros, so fetch() before any commit reads zero bytes.
  for (uint32_t i = 0; i < (bufferBytes + 3) / 4; ++i) ring[i].store(0, std::memory_order_relaxed);
}

HResult EmulatedSoundBuffer::getCurrentPosition(uint32_t* playCursorOut, uint32_t* writeCursorOut) {
  const uint32_t cursor = playCursor.load(std::memory_order_acquire);
  if (playCursorOut) *playCursorOut = cursor;
  // The sum is done in 64 bits so it cannot overflow. Example: bufferBytes 1000, fetchBytes 400,
  // cursor 800 gives (800 + 400) % 1000 = 200.
  if (writeCursorOut) *writeCursorOut = static_cast<uint32_t>((uint64_t{cursor} + fetchBytes) % bufferBytes);
  return kResultOk;
}

HResult EmulatedSoundBuffer::lock(uint32_t offset, uint32_t bytes, void** region1, uint32_t* length1,
                                  void** region2, uint32_t* length2, uint32_t flags) {
  (void)flags;
  if (!region1 || !length1 || offset >= bufferBytes || bytes == 0 || bytes > bufferBytes) {
    return kResultInvalidParameter;
  }
  // Example with bufferBytes 1000, offset 900 and bytes 300: first is 100, the lock wraps, region2
  // is the start of staging and length2 is 200.
  const uint32_t first = std::min(bytes, bufferBytes - offset);
  *region1 = staging.get() + offset;
  *length1 = first;
  const bool wraps = first < bytes;
  if (region2) *region2 = wraps ? staging.get() : nullptr;
  if (length2) *length2 = wraps ? bytes - first : 0;
  // region1 and length1 are already written when a wrap with no second out-parameter is rejected
  // here.
  if (wraps && (!region2 || !length2)) return kResultInvalidParameter;
  return kResultOk;
}

bool EmulatedSoundBuffer::ownsRegion(const void* region, uint32_t length) const {
  const auto* bytes = static_cast<const uint8_t*>(region);
  // The region must start inside staging and run no further than its end.
  return bytes >= staging.get() && bytes < staging.get() + bufferBytes &&
         length <= static_cast<uint32_t>(staging.get() + bufferBytes - bytes);
}

HResult EmulatedSoundBuffer::unlock(void* region1, uint32_t length1, void* region2, uint32_t length2) {
  if ((region1 && !ownsRegion(region1, length1)) || (region2 && !ownsRegion(region2, length2))) {
    return kResultInvalidParameter;
  }
  // Commit: the card hears the bytes from now on.
  for (auto [region, length] : {std::pair{region1, length1}, std::pair{region2, length2}}) {
    if (!region) continue;
    const auto* from = static_cast<const uint8_t*>(region);
    // A region's offset in staging is also its offset in the ring.
    commit(static_cast<uint32_t>(from - staging.get()), from, length);
  }
  // The last region ends the commit; release: the card that sees the end sees the bytes.
  void* last = region2 ? region2 : region1;
  const uint32_t lastLength = region2 ? length2 : length1;
  if (last) {
    // Example: a region at 900 of length 100 in a 1000-byte buffer gives end 1000, stored as 0. A
    // whole-buffer commit from 0 likewise ends at 0.
    const auto end = static_cast<uint32_t>(static_cast<const uint8_t*>(last) - staging.get()) + lastLength;
    committedEnd.store(end % bufferBytes, std::memory_order_release);
  }
  return kResultOk;
}

void EmulatedSoundBuffer::commit(uint32_t offset, const uint8_t* bytes, uint32_t length) {
  uint32_t i = 0;
  // Whole words where the range is aligned (every 400-byte block of a 1000 ms buffer)...
  if (offset % 4 == 0) {
    // Copies whole words only from an aligned start. A tail shorter than 4 bytes, or any unaligned
    // range (offset 2, length 5, say), goes through the byte loop below.
    for (; i + 4 <= length; i += 4) {
      uint32_t word;
      std::memcpy(&word, bytes + i, 4);
      ring[(offset + i) / 4].store(word, std::memory_order_relaxed);
    }
  }
  // ...single bytes otherwise. Only this thread stores, so load, merge and store is enough.
  for (; i < length; ++i) {
    std::atomic<uint32_t>& slot = ring[(offset + i) / 4];
    uint32_t word = slot.load(std::memory_order_relaxed);
    // Overwrites only byte (offset + i) % 4 of the word and keeps its other three bytes.
    std::memcpy(reinterpret_cast<uint8_t*>(&word) + (offset + i) % 4, bytes + i, 1);
    slot.store(word, std::memory_order_relaxed);
  }
}

HResult EmulatedSoundBuffer::setCurrentPosition(uint32_t offset) {
  if (offset >= bufferBytes) return kResultInvalidParameter;
  playCursor.store(offset, std::memory_order_release);
  // The signal lets a writer that is waiting for room look at the cursor again.
  signalPlayCursorMove();
  return kResultOk;
}

HResult EmulatedSoundBuffer::play(uint32_t reserved1, uint32_t priority, uint32_t flags) {
  (void)reserved1, (void)priority, (void)flags;
  isPlaying.store(true, std::memory_order_release);
  if (pauseHook) pauseHook(context, false);
  return kResultOk;
}

HResult EmulatedSoundBuffer::stop() {
  isPlaying.store(false, std::memory_order_release);
  if (pauseHook) pauseHook(context, true);
  return kResultOk;
}

void EmulatedSoundBuffer::release() {
  stop();
  if (releaseHook) releaseHook(context, this);
  // The destructor is private, so only this call deletes the object. The caller must not touch it
  // afterwards.
  delete this;
}

void EmulatedSoundBuffer::fetch(uint8_t* out, uint32_t bytes) {
  if (!playing()) {
    std::memset(out, 0, bytes);
    return;
  }
  uint32_t cursor = playCursor.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < bytes;) {
    // Takes a whole word only when the cursor is aligned and at least 4 bytes remain both to copy
    // and before the ring's end. Otherwise it takes one byte.
    if (cursor % 4 == 0 && bytes - i >= 4 && bufferBytes - cursor >= 4) {
      const uint32_t word = ring[cursor / 4].load(std::memory_order_relaxed);
      std::memcpy(out + i, &word, 4);
      i += 4;
      cursor += 4;
    } else {
      const uint32_t word = ring[cursor / 4].load(std::memory_order_relaxed);
      std::memcpy(out + i, reinterpret_cast<const uint8_t*>(&word) + cursor % 4, 1);
      i += 1;
      cursor += 1;
    }
    // Wraps to the start of the ring, so the cursor always stays below bufferBytes.
    if (cursor == bufferBytes) cursor = 0;
  }
  // The cursor is published once, after the whole copy.
  playCursor.store(cursor, std::memory_order_release);
  if (bytes > 0) signalPlayCursorMove();
}

uint32_t EmulatedSoundBuffer::committedAhead() const {
  const uint32_t end = committedEnd.load(std::memory_order_acquire);
  const uint32_t cursor = playCursor.load(std::memory_order_acquire);
  // Handles a commit end that has wrapped. Example: end 100, cursor 900, size 1000 gives 100 +
  // 1000 - 900 = 200.
  return end >= cursor ? end - cursor : end + bufferBytes - cursor;
}

void EmulatedSoundBuffer::fetchFollowingWriter(uint8_t* out, uint32_t bytes, uint32_t patienceMicroseconds) {
  constexpr uint32_t kPauseMicroseconds = 1000;
  uint32_t done = 0;
  uint32_t waited = 0;
  while (done < bytes) {
    if (!playing()) {
      std::memset(out + done, 0, bytes - done);
      return;
    }
    // Takes no more than is committed, so the cursor never passes the writer's last commit while
    // patience lasts.
    uint32_t take = std::min(committedAhead(), bytes - done);
    if (take == 0) {
      if (waited < patienceMicroseconds) {
        const timespec pause{0, kPauseMicroseconds * 1000L};
        nanosleep(&pause, nullptr);
        // `waited` counts requested sleep time, not elapsed time. With 5000 µs of patience the
        // loop sleeps at most five times per call.
        waited += kPauseMicroseconds;
        continue;
      }
      // After this the loop takes all the remaining bytes in one fetch() and ends.
      take = bytes - done;  // the writer is gone or far behind: play on, as a card does
    }
    fetch(out + done, take);
    done += take;
  }
}
