// The Windows sound system's cooperative level, against a scripted IDirectSound8:
// a null foreground window, or one DirectSound refuses, falls back to the desktop
// window. Run under Wine by wine_e2e.py (Wine's own DirectSound accepts any window,
// so only a scripted object can show the fallback). Exit code 0 when all cases pass.
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <mmsystem.h>
#include <dsound.h>

#include <cstdio>

#include "platform/win32/direct_sound_system.h"

namespace {

// Records the windows it is given; refuses the null window always, other windows
// than the desktop's when told to, every window when told to.
class ScriptedDirectSound final : public IDirectSound8 {
 public:
  bool refuseOthers = false;
  bool refuseAll = false;
  HWND windows[4] = {};
  int calls = 0;

  HRESULT STDMETHODCALLTYPE SetCooperativeLevel(HWND window, DWORD level) override {
    if (calls < 4) windows[calls] = window;
    ++calls;
    if (level != DSSCL_NORMAL || refuseAll || window == nullptr) return DSERR_INVALIDPARAM;
    if (refuseOthers && window != GetDesktopWindow()) return DSERR_INVALIDPARAM;
    return DS_OK;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 0; }
  HRESULT STDMETHODCALLTYPE CreateSoundBuffer(LPCDSBUFFERDESC, LPDIRECTSOUNDBUFFER*, LPUNKNOWN) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetCaps(LPDSCAPS) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DuplicateSoundBuffer(LPDIRECTSOUNDBUFFER, LPDIRECTSOUNDBUFFER*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Compact() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetSpeakerConfig(LPDWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetSpeakerConfig(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Initialize(LPCGUID) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE VerifyCertification(LPDWORD) override { return E_NOTIMPL; }
};

}  // namespace

int main() {
  const HWND desktop = GetDesktopWindow();
  const HWND foreground = reinterpret_cast<HWND>(static_cast<INT_PTR>(0x1234));
  struct Case {
    const char* name;
    HWND window;
    bool refuseOthers, refuseAll, succeeds;
    int calls;
    HWND first, second;
  } cases[] = {
      {"a foreground window that DirectSound takes", foreground, false, false, true, 1, foreground, nullptr},
      {"no foreground window: the desktop's", nullptr, false, false, true, 1, desktop, nullptr},
      {"a foreground window refused: then the desktop's", foreground, true, false, true, 2, foreground, desktop},
      {"every window refused: the failure is the caller's to report", foreground, false, true, false, 2, foreground,
       desktop},
  };
  int failed = 0;
  for (const Case& c : cases) {
    ScriptedDirectSound scripted;
    scripted.refuseOthers = c.refuseOthers;
    scripted.refuseAll = c.refuseAll;
    SoundSystem* system = wrapDirectSound(&scripted);
    const HResult result = system->setCooperativeLevel(c.window, DSSCL_NORMAL);
    const bool ok = (result >= 0) == c.succeeds && scripted.calls == c.calls && scripted.windows[0] == c.first &&
                    scripted.windows[1] == c.second;
    std::printf("%s %s\n", ok ? "PASS" : "FAIL", c.name);
    if (!ok) {
      std::printf("  result %08lx, %d calls, windows %p %p (desktop %p)\n", static_cast<unsigned long>(result),
                  scripted.calls, static_cast<void*>(scripted.windows[0]), static_cast<void*>(scripted.windows[1]),
                  static_cast<void*>(desktop));
      ++failed;
    }
    system->release();
  }
  return failed == 0 ? 0 : 1;
}
