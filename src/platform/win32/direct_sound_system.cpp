/*
 * Adapts DirectSound 8 to the program's SoundSystem and SoundBuffer interfaces.
 * createDirectSoundSystem makes the device object and wrapDirectSound puts it behind
 * DirectSoundSystem. createSoundBuffer copies the portable format and description into
 * DirectSound's structures and wraps the buffer it gets in a DirectSoundBuffer. Buffer calls
 * forward to the COM methods, converting between DWORD and uint32_t. Each wrapper owns one COM
 * reference and deletes itself in release(), so callers release a wrapper rather than delete it.
 */
#include "platform/win32/direct_sound_system.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <mmsystem.h>
#include <dsound.h>

#include <new>

namespace {

// Holds one reference to the buffer; after release() the object no longer exists.
class DirectSoundBuffer final : public SoundBuffer {
 public:
  explicit DirectSoundBuffer(IDirectSoundBuffer* buffer) : buffer(buffer) {}

  // The cursors are written through the out pointers even when the call fails, with whatever
  // DirectSound left in play and write (zero if it set nothing).
  HResult getCurrentPosition(uint32_t* playCursor, uint32_t* writeCursor) override {
    DWORD play = 0;
    DWORD write = 0;
    const HRESULT result = buffer->GetCurrentPosition(&play, &write);
    *playCursor = play;
    *writeCursor = write;
    return result;
  }

  // A locked range that runs past the end of the ring comes back in two parts: region2 and length2
  // give the part from the buffer's start, and length2 is 0 when the range does not wrap.
  HResult lock(uint32_t offset, uint32_t bytes, void** region1, uint32_t* length1, void** region2,
               uint32_t* length2, uint32_t flags) override {
    DWORD first = 0;
    DWORD second = 0;
    const HRESULT result = buffer->Lock(offset, bytes, region1, &first, region2, &second, flags);
    *length1 = first;
    *length2 = second;
    return result;
  }

  HResult unlock(void* region1, uint32_t length1, void* region2, uint32_t length2) override {
    return buffer->Unlock(region1, length1, region2, length2);
  }

  HResult restore() override { return buffer->Restore(); }
  HResult setCurrentPosition(uint32_t offset) override { return buffer->SetCurrentPosition(offset); }
  HResult play(uint32_t reserved1, uint32_t priority, uint32_t flags) override {
    return buffer->Play(reserved1, priority, flags);
  }
  HResult stop() override { return buffer->Stop(); }

  // The wrapper goes with the buffer it wraps.
  void release() override {
    // The COM pointer is read from this object, so it is released before the object is deleted.
    buffer->Release();
    delete this;
  }

 private:
  IDirectSoundBuffer* buffer;
};

class DirectSoundSystem final : public SoundSystem {
 public:
  explicit DirectSoundSystem(IDirectSound8* directSound) : directSound(directSound) {}

  // Started from a script or the taskbar there may be no foreground window (null),
  // or one DirectSound will not take: the desktop window stands in for it then.
  HResult setCooperativeLevel(void* window, uint32_t level) override {
    // A null window goes straight to the desktop window; a refused window is retried there, and
    // that second result is the one returned.
    if (window != nullptr) {
      const HRESULT result = directSound->SetCooperativeLevel(static_cast<HWND>(window), level);
      if (SUCCEEDED(result)) return result;
    }
    return directSound->SetCooperativeLevel(GetDesktopWindow(), level);
  }

  // On failure *out is left as it was and DirectSound's code is returned; on success *out is a new
  // wrapper owning the buffer.
  HResult createSoundBuffer(const BufferDescription& description, SoundBuffer** out) override {
    WAVEFORMATEX format = {};
    format.wFormatTag = description.format->formatTag;
    format.nChannels = description.format->channels;
    format.nSamplesPerSec = description.format->samplesPerSec;
    format.nAvgBytesPerSec = description.format->avgBytesPerSec;
    format.nBlockAlign = description.format->blockAlign;
    format.wBitsPerSample = description.format->bitsPerSample;
    DSBUFFERDESC desc = {};
    desc.dwSize = sizeof(DSBUFFERDESC);  // 40 bytes on x64, 36 on 32-bit Windows
    desc.dwFlags = description.flags;
    desc.dwBufferBytes = description.bufferBytes;
    desc.dwReserved = 0;
    desc.lpwfxFormat = &format;
    IDirectSoundBuffer* buffer = nullptr;
    const HRESULT result = directSound->CreateSoundBuffer(&desc, &buffer, nullptr);
    if (FAILED(result)) return result;
    *out = new (std::nothrow) DirectSoundBuffer(buffer);
    // No wrapper took the fresh buffer, so its reference is dropped here and E_OUTOFMEMORY
    // returned with *out null.
    if (*out == nullptr) {
      buffer->Release();
      return E_OUTOFMEMORY;
    }
    return result;
  }

  void release() override {
    directSound->Release();
    delete this;
  }

 private:
  IDirectSound8* directSound;
};

}  // namespace

HResult createDirectSoundSystem(SoundSystem** out) {
  *out = nullptr;
  IDirectSound8* directSound = nullptr;
  // The null GUID selects the default playback device.
  const HRESULT result = DirectSoundCreate8(nullptr, &directSound, nullptr);
  if (FAILED(result)) return result;
  *out = wrapDirectSound(directSound);
  // Wrapping failed, so the device reference is dropped here.
  if (*out == nullptr) {
    directSound->Release();
    return E_OUTOFMEMORY;
  }
  return result;
}

// The nothrow new gives null instead of throwing, which createDirectSoundSystem checks.
SoundSystem* wrapDirectSound(IDirectSound8* directSound) { return new (std::nothrow) DirectSoundSystem(directSound); }
