#include "platform/linux/sdl_sound_system.h"

#include <cstdio>
#include <cstring>

namespace {
constexpr HResult kResultBadFormat = static_cast<HResult>(0x88780064u);   // DSERR_BADFORMAT
constexpr HResult kResultAllocated = static_cast<HResult>(0x8878000Au);   // DSERR_ALLOCATED
constexpr uint32_t kMaximumBufferBytes = 0x0FFFFFFF;                      // DSBSIZE_MAX
constexpr uint32_t kMinimumBufferBytes = 4;                               // DSBSIZE_MIN
}  // namespace

HResult SdlSoundSystem::create(SoundSystem** out) {
  if (!out) return kResultInvalidParameter;
  *out = nullptr;
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    std::fprintf(stderr, "songplayer: no sound output: %s\n", SDL_GetError());
    return kResultFail;
  }
  SDL_AudioSpec wanted{};
  wanted.freq = 44100;
  wanted.format = AUDIO_S16LSB;
  wanted.channels = 2;
  wanted.samples = kCallbackFrames;
  wanted.callback = audioCallback;
  auto* system = new SdlSoundSystem();
  wanted.userdata = system;
  SDL_AudioSpec obtained{};
  // No allowed changes: SDL converts to whatever the hardware wants, and the callback
  // always sees this exact format. Devices open paused.
  system->device = SDL_OpenAudioDevice(nullptr, 0, &wanted, &obtained, 0);
  if (system->device == 0) {
    std::fprintf(stderr, "songplayer: no sound output: %s\n", SDL_GetError());
    delete system;
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return kResultFail;
  }
  *out = system;
  return kResultOk;
}

HResult SdlSoundSystem::setCooperativeLevel(void* window, uint32_t level) {
  (void)window, (void)level;  // one process, one device: nothing to arbitrate
  return kResultOk;
}

HResult SdlSoundSystem::createSoundBuffer(const BufferDescription& description, SoundBuffer** out) {
  if (!out) return kResultInvalidParameter;
  *out = nullptr;
  const WaveFormat* format = description.format;
  if (!format || format->formatTag != 1 || format->channels != 2 || format->samplesPerSec != 44100 ||
      format->bitsPerSample != 16 || format->blockAlign != 4 || format->avgBytesPerSec != 176400) {
    return kResultBadFormat;
  }
  if (description.bufferBytes < kMinimumBufferBytes || description.bufferBytes > kMaximumBufferBytes) {
    return kResultInvalidParameter;
  }
  if (buffer.load(std::memory_order_acquire)) return kResultAllocated;
  auto* created = new EmulatedSoundBuffer(description.bufferBytes, kCallbackFrames * 4, pause, bufferReleased,
                                          this);
  references.fetch_add(1, std::memory_order_relaxed);
  buffer.store(created, std::memory_order_release);
  *out = created;
  return kResultOk;
}

void SdlSoundSystem::release() { dropReference(); }

void SdlSoundSystem::dropReference() {
  if (references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  SDL_CloseAudioDevice(device);
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
  delete this;
}

void SdlSoundSystem::audioCallback(void* self, Uint8* stream, int length) {
  EmulatedSoundBuffer* playing = static_cast<SdlSoundSystem*>(self)->buffer.load(std::memory_order_acquire);
  if (playing) {
    playing->fetch(stream, static_cast<uint32_t>(length));
  } else {
    std::memset(stream, 0, static_cast<size_t>(length));
  }
}

void SdlSoundSystem::pause(void* self, bool paused) {
  SDL_PauseAudioDevice(static_cast<SdlSoundSystem*>(self)->device, paused ? 1 : 0);
}

void SdlSoundSystem::bufferReleased(void* self, EmulatedSoundBuffer* released) {
  auto* system = static_cast<SdlSoundSystem*>(self);
  // The buffer has paused the device; waiting for the device lock makes sure no
  // callback is still reading the buffer when it goes.
  SDL_LockAudioDevice(system->device);
  system->buffer.compare_exchange_strong(released, nullptr, std::memory_order_acq_rel);
  SDL_UnlockAudioDevice(system->device);
  system->dropReference();
}
