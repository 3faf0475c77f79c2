#include "platform/linux/sdl_sound_system.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/linux/thread_priority.h"

namespace {
constexpr HResult kResultBadFormat = static_cast<HResult>(0x88780064u);   // DSERR_BADFORMAT
constexpr HResult kResultAllocated = static_cast<HResult>(0x8878000Au);   // DSERR_ALLOCATED
constexpr uint32_t kMaximumBufferBytes = 0x0FFFFFFF;                      // DSBSIZE_MAX
constexpr uint32_t kMinimumBufferBytes = 4;                               // DSBSIZE_MIN
constexpr int kMostBackends = 16;
constexpr int kMostThreads = 64;

void dropAlsaReport(const char*, int, const char*, int, const char*, ...) {}

// libasound writes every failed probe (no card, no "default" device) to stderr through
// its error handler, before SDL can say anything; the player says for itself why no
// backend opened. SDL loads the same library by the same name, so the quiet handler
// set here is the one its ALSA backend meets. The library stays loaded.
void quietenAlsa() {
  static bool done = false;
  if (done) return;
  done = true;
  void* library = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
  if (!library) return;
  using Handler = void (*)(const char*, int, const char*, int, const char*, ...);
  auto setHandler = reinterpret_cast<int (*)(Handler)>(dlsym(library, "snd_lib_error_set_handler"));
  if (setHandler) setHandler(dropAlsaReport);
}

// Sends stderr to /dev/null while it lives: some backends' libraries (sndio's, for
// one) print their own probing failures, which the player reports in its own words.
class QuietStderr {
 public:
  QuietStderr() {
    std::fflush(stderr);
    saved = dup(STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved >= 0 && null >= 0) dup2(null, STDERR_FILENO);
    if (null >= 0) close(null);
  }
  ~QuietStderr() {
    if (saved < 0) return;
    dup2(saved, STDERR_FILENO);
    close(saved);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved = -1;
};

// The backends to try, in SDL's order of preference: those SDL_AUDIODRIVER names if it
// is set (SDL then picks among them itself: one null entry), otherwise every backend
// SDL was built with except its file-writing and silent ones.
int backendsToTry(const char* (&names)[kMostBackends]) {
  const char* requested = SDL_getenv("SDL_AUDIODRIVER");
  if (requested && *requested) {
    names[0] = nullptr;
    return 1;
  }
  int count = 0;
  for (int i = 0; i < SDL_GetNumAudioDrivers() && count < kMostBackends; ++i) {
    const char* name = SDL_GetAudioDriver(i);
    if (!name || std::strcmp(name, "disk") == 0 || std::strcmp(name, "dummy") == 0) continue;
    bool seen = false;
    for (int j = 0; j < count; ++j) seen = seen || std::strcmp(names[j], name) == 0;
    if (!seen) names[count++] = name;
  }
  return count;
}

// The threads the open started call the callback: the card. (SDL itself later only
// lowers its thread's nice value, which leaves a real-time policy as it is.)
void raiseNewThreads(const pid_t* before, int countBefore) {
  pid_t now[kMostThreads];
  const int count = listThreads(now, kMostThreads);
  for (int i = 0; i < count; ++i) {
    bool old = false;
    for (int j = 0; j < countBefore; ++j) old = old || before[j] == now[i];
    if (!old) raiseThreadPriority(now[i], ThreadUrgency::highest);
  }
}

void reportFailure(const char* backend, const char* reason) {
  if (!backend) backend = SDL_getenv("SDL_AUDIODRIVER");
  std::fprintf(stderr, "songplayer: no sound output through %s: %s\n", backend ? backend : "SDL",
               reason && *reason ? reason : "unknown reason");
}

}  // namespace

HResult SdlSoundSystem::create(SoundSystem** out) {
  if (!out) return kResultInvalidParameter;
  *out = nullptr;
  quietenAlsa();
  // Read by the PulseAudio client library (also PipeWire's PulseAudio service) when
  // the stream connects; a value the user set stays.
  setenv("PULSE_LATENCY_MSEC", kServerMilliseconds, 0);
  const char* backends[kMostBackends];
  const int count = backendsToTry(backends);
  auto* system = new SdlSoundSystem();
  for (int i = 0; i < count; ++i) {
    int initialised = 0;
    {
      const QuietStderr quiet;
      initialised = SDL_AudioInit(backends[i]);
    }
    if (initialised != 0) {
      reportFailure(backends[i], SDL_GetError());
      continue;
    }
    const char* backend = SDL_GetCurrentAudioDriver();
    const bool pulse = backend && std::strcmp(backend, "pulseaudio") == 0;
    SDL_AudioSpec wanted{};
    wanted.freq = 44100;
    wanted.format = AUDIO_S16LSB;
    wanted.channels = 2;
    wanted.samples = pulse ? kPulseCallbackFrames : kOtherCallbackFrames;
    wanted.callback = audioCallback;
    wanted.userdata = system;
    SDL_AudioSpec obtained{};
    // No allowed changes: SDL converts to whatever the hardware wants, and the callback
    // always sees this exact format. Devices open paused.
    pid_t before[kMostThreads];
    const int threadsBefore = listThreads(before, kMostThreads);
    {
      const QuietStderr quiet;
      system->device = SDL_OpenAudioDevice(nullptr, 0, &wanted, &obtained, 0);
    }
    if (system->device != 0) {
      system->callbackBytes = obtained.size ? obtained.size : uint32_t{wanted.samples} * 4u;
      raiseNewThreads(before, threadsBefore);
      *out = system;
      return kResultOk;
    }
    reportFailure(backend, SDL_GetError());
    SDL_AudioQuit();
  }
  if (count == 0) reportFailure(nullptr, "SDL has no audio backend");
  delete system;
  return kResultFail;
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
  auto* created = new EmulatedSoundBuffer(description.bufferBytes, callbackBytes, pause, bufferReleased, this);
  references.fetch_add(1, std::memory_order_relaxed);
  buffer.store(created, std::memory_order_release);
  *out = created;
  return kResultOk;
}

void SdlSoundSystem::release() { dropReference(); }

void SdlSoundSystem::dropReference() {
  if (references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  SDL_CloseAudioDevice(device);
  SDL_AudioQuit();
  delete this;
}

void SdlSoundSystem::audioCallback(void* self, Uint8* stream, int length) {
  auto* system = static_cast<SdlSoundSystem*>(self);
  auto bytes = static_cast<uint32_t>(length);
  const uint32_t silent = std::min(bytes, system->leadIn.load(std::memory_order_relaxed));
  if (silent > 0) {
    std::memset(stream, 0, silent);
    system->leadIn.store(system->leadIn.load(std::memory_order_relaxed) - silent, std::memory_order_relaxed);
    stream += silent;
    bytes -= silent;
  }
  EmulatedSoundBuffer* playing = system->buffer.load(std::memory_order_acquire);
  if (playing) {
    playing->fetchFollowingWriter(stream, bytes, kPatienceMicroseconds);
  } else {
    std::memset(stream, 0, bytes);
  }
}

void SdlSoundSystem::pause(void* self, bool paused) {
  auto* system = static_cast<SdlSoundSystem*>(self);
  // Starting a paused device: its callback is not running yet.
  if (!paused && SDL_GetAudioDeviceStatus(system->device) == SDL_AUDIO_PAUSED) {
    system->leadIn.store(kLeadInBytes, std::memory_order_relaxed);
  }
  SDL_PauseAudioDevice(system->device, paused ? 1 : 0);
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
