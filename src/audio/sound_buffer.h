// The sound-buffer operations the device's output logic relies on, modelled on
// DirectSound 8: a sound system that creates one looping secondary buffer.
// Implemented by the real DirectSound (Windows), an emulated ring fed by SDL
// (Linux), a virtual buffer that never lags (offline) and scripted fakes (tests).
#pragma once
#include <cstdint>

using HResult = int32_t;  // negative = failure
inline constexpr HResult kResultOk = 0;
inline constexpr HResult kResultBufferLost = static_cast<HResult>(0x88780096u);  // DSERR_BUFFERLOST
inline constexpr HResult kResultFail = static_cast<HResult>(0x80004005u);         // E_FAIL
inline constexpr HResult kResultInvalidParam = static_cast<HResult>(0x80070057u); // E_INVALIDARG

inline constexpr uint32_t kCooperativeNormal = 1;        // DSSCL_NORMAL
inline constexpr uint32_t kPlayLooping = 1;              // DSBPLAY_LOOPING
inline constexpr uint32_t kBufferFlags = 0x18100;        // GETCURRENTPOSITION2 | GLOBALFOCUS | CTRLPOSITIONNOTIFY

// The PCM fields of WAVEFORMATEX.
struct WaveFormat {
  uint16_t formatTag;
  uint16_t channels;
  uint32_t samplesPerSec;
  uint32_t avgBytesPerSec;
  uint16_t blockAlign;
  uint16_t bitsPerSample;
};

// The fields of DSBUFFERDESC the device fills (everything else zero).
struct BufferDescription {
  uint32_t flags;
  uint32_t bufferBytes;
  const WaveFormat* format;
};

class SoundBuffer {
 public:
  virtual HResult getCurrentPosition(uint32_t* playCursor, uint32_t* writeCursor) = 0;
  virtual HResult lock(uint32_t offset, uint32_t bytes, void** region1, uint32_t* length1, void** region2,
                       uint32_t* length2, uint32_t flags) = 0;
  virtual HResult unlock(void* region1, uint32_t length1, void* region2, uint32_t length2) = 0;
  virtual HResult restore() = 0;
  virtual HResult setCurrentPosition(uint32_t offset) = 0;
  virtual HResult play(uint32_t reserved1, uint32_t priority, uint32_t flags) = 0;
  virtual HResult stop() = 0;
  virtual void release() = 0;

 protected:
  ~SoundBuffer() = default;
};

class SoundSystem {
 public:
  virtual HResult setCooperativeLevel(void* window, uint32_t level) = 0;
  virtual HResult createSoundBuffer(const BufferDescription& description, SoundBuffer** buffer) = 0;
  virtual void release() = 0;

 protected:
  ~SoundSystem() = default;
};
