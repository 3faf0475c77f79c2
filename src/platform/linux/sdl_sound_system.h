// The sound system of the Linux player: one SDL2 playback device (44100 Hz, signed
// 16-bit stereo, callback-driven) that plays one EmulatedSoundBuffer. The device is
// opened paused when the system is created, so opening it fails early when there is
// no sound output, and a slow sound server has time to settle before play().
#pragma once
#include <SDL.h>

#include <atomic>

#include "audio/sound_buffer.h"
#include "platform/linux/emulated_sound_buffer.h"

class SdlSoundSystem final : public SoundSystem {
 public:
  // A power of two (SDL re-buffers other sizes); 46 ms rides out a busy machine where 23 ms
  // made the sound server run dry.
  static constexpr int kCallbackFrames = 2048;

  // DirectSoundCreate8: a failing result when SDL's audio or the default playback
  // device cannot be opened (the reason goes to stderr).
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
  std::atomic<EmulatedSoundBuffer*> buffer{nullptr};
  std::atomic<int> references{1};  // the system itself and its buffer
};
