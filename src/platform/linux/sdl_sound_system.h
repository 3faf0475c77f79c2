// The sound system of the Linux player: one SDL2 playback device (44100 Hz, signed
// 16-bit stereo, callback-driven) that plays one EmulatedSoundBuffer. The device is
// opened paused when the system is created, so opening it fails early when there is
// no sound output, and a slow sound server has time to settle before play().
//
// Buffering: the sound server holds about 200 ms (as music players ask for; the
// dialog only ever stops the music, so the delay is never felt), and the callback
// hands it the emulated buffer's bytes as the writer commits them, waiting for the
// writer where it is behind (EmulatedSoundBuffer::fetchFollowingWriter). A callback
// or a writer that is late by less than the server's buffer is therefore not heard.
// The callback thread runs at real-time priority where the system allows it.
#pragma once
#include <SDL.h>

#include <atomic>

#include "audio/sound_buffer.h"
#include "platform/linux/emulated_sound_buffer.h"

class SdlSoundSystem final : public SoundSystem {
 public:
  // What the sound server is asked to hold (PULSE_LATENCY_MSEC, when not set already).
  static constexpr const char* kServerMilliseconds = "200";
  // Frames per callback, powers of two (SDL re-buffers other sizes): small steps into
  // a PulseAudio server that holds the 200 ms itself; elsewhere the backend's own
  // buffer is a couple of callbacks (ALSA: two), so the callbacks are larger.
  static constexpr int kPulseCallbackFrames = 1024;
  static constexpr int kOtherCallbackFrames = 4096;
  // How long a callback waits for the writer before it plays on regardless (the
  // writer is gone, or later than any server buffer could hide).
  static constexpr uint32_t kPatienceMicroseconds = 1000000;
  // Silence the card hands on after play() before the buffer's first byte: a
  // PulseAudio stream played soon after it was opened may still be ending its first
  // underrun, which rewinds the sink and cut the first 20 ms of the song off the
  // null sink's monitor in 3 runs out of 5 (never with this lead-in).
  static constexpr uint32_t kLeadInBytes = 200 * 176400 / 1000;

  // DirectSoundCreate8: a failing result when no SDL audio backend opens a playback
  // device (each backend tried and its reason go to stderr, one line each).
  static HResult create(SoundSystem** out);

  HResult setCooperativeLevel(void* window, uint32_t level) override;
  // One buffer at a time, in the device's own format only.
  HResult createSoundBuffer(const BufferDescription& description, SoundBuffer** buffer) override;
  void release() override;

 private:
  SdlSoundSystem() = default;
  ~SdlSoundSystem() = default;

  static void audioCallback(void* self, Uint8* stream, int length);
  static void pause(void* self, bool paused);
  static void bufferReleased(void* self, EmulatedSoundBuffer* buffer);
  void dropReference();

  SDL_AudioDeviceID device = 0;
  uint32_t callbackBytes = 0;
  std::atomic<uint32_t> leadIn{0};  // set by play(), spent by the callback
  std::atomic<EmulatedSoundBuffer*> buffer{nullptr};
  std::atomic<int> references{1};  // the system itself and its buffer
};
