// A looping secondary buffer emulated in memory: a byte ring of bufferBytes whose
// play cursor is advanced by the audio backend's callback, exactly as a sound card
// advances it. The card keeps fetching whether or not the writer keeps up, so an
// underrun replays older audio, as a hardware looping buffer does.
//
// Threads: the writer (the device, on the sequencer or main thread) locks, copies and
// unlocks; the card (the backend's callback thread) calls fetch(). Lock hands out
// regions of a staging copy that only the writer touches, and unlock commits them into
// the ring with relaxed atomic stores of whole 4-byte frames; fetch() reads the ring
// with relaxed atomic loads. The play cursor is an atomic published with
// release/acquire. So the two threads never touch the same plain memory. The writer
// normally stays ahead of the cursor; where it does not (the first blocks after play,
// an underrun) the card hears each frame either as it was or as it is now, never a mix
// (frames stay whole when bufferBytes is a multiple of 4, as it is for 1000 ms), and
// nothing waits for anything. Every move of the play cursor is signalled
// (play_cursor_signal.h), so that the writer can sleep until there is room.
//
// A card that feeds a sound server with a buffer of its own (fetchFollowingWriter)
// does wait, briefly: where the writer has not yet committed the bytes a callback
// asks for, it waits for them instead of overtaking the writer. The server's buffer
// keeps playing meanwhile, so a writer or a callback that is late by less than that
// buffer is never heard, and the writer's rule (at most an eighth of the buffer ahead
// of the play cursor) stays exactly as it is. The two never wait for each other: the
// card waits only where nothing is committed ahead of the cursor, where the writer is
// not ahead and so does not wait, and each part the card takes meanwhile moves the
// cursor and is signalled.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "audio/sound_buffer.h"

inline constexpr HResult kResultInvalidParameter = static_cast<HResult>(0x80070057u);  // DSERR_INVALIDPARAM

class EmulatedSoundBuffer final : public SoundBuffer {
 public:
  // Pauses or resumes the card; null for a card that is driven by hand (tests).
  using PauseHook = void (*)(void* context, bool paused);
  // Called once from release(), after the card has been paused.
  using ReleaseHook = void (*)(void* context, EmulatedSoundBuffer* buffer);

  // bufferBytes must be at least 4; fetchBytes is what one callback takes (the
  // reported write cursor lies that far ahead of the play cursor).
  EmulatedSoundBuffer(uint32_t bufferBytes, uint32_t fetchBytes, PauseHook pause, ReleaseHook onRelease,
                      void* context);

  HResult getCurrentPosition(uint32_t* playCursor, uint32_t* writeCursor) override;
  HResult lock(uint32_t offset, uint32_t bytes, void** region1, uint32_t* length1, void** region2,
               uint32_t* length2, uint32_t flags) override;
  HResult unlock(void* region1, uint32_t length1, void* region2, uint32_t length2) override;
  HResult restore() override { return kResultOk; }  // memory of our own is never lost
  HResult setCurrentPosition(uint32_t offset) override;
  // Every play loops: the device only ever asks for looping playback.
  HResult play(uint32_t reserved1, uint32_t priority, uint32_t flags) override;
  HResult stop() override;
  void release() override;

  // The card: copies the next `bytes` bytes from the play cursor into out (round and
  // round the ring), advances the cursor past them and signals the move. Silence
  // while stopped.
  void fetch(uint8_t* out, uint32_t bytes);

  // The same, for a card with a buffer behind it: takes the bytes the writer has
  // committed ahead of the play cursor, and where it has not yet committed enough,
  // waits for it (1 ms at a time) for at most patienceMicroseconds in all, then plays
  // on as fetch() does. Ends at once with silence when the buffer is stopped.
  void fetchFollowingWriter(uint8_t* out, uint32_t bytes, uint32_t patienceMicroseconds);

  // Bytes from the play cursor up to the end of the most recent commit (0 when the
  // cursor stands there; after a whole-buffer commit, such as the priming silence,
  // the end is where that commit began).
  uint32_t committedAhead() const;

  uint32_t size() const { return bufferBytes; }
  bool playing() const { return isPlaying.load(std::memory_order_acquire); }

 private:
  ~EmulatedSoundBuffer() = default;
  bool ownsRegion(const void* region, uint32_t length) const;
  void commit(uint32_t offset, const uint8_t* bytes, uint32_t length);

  const uint32_t bufferBytes;
  const uint32_t fetchBytes;
  std::unique_ptr<std::atomic<uint32_t>[]> ring;  // what the card plays: ring byte k is byte k % 4 of word k / 4
  std::unique_ptr<uint8_t[]> staging;            // what lock hands out; writer only
  std::atomic<uint32_t> playCursor{0};
  std::atomic<uint32_t> committedEnd{0};  // ring offset just past the most recent commit
  std::atomic<bool> isPlaying{false};
  PauseHook pauseHook;
  ReleaseHook releaseHook;
  void* context;
};
