// What the portable core needs from the operating system. Each platform layer
// (Windows, Linux, offline) fills one of these; the core calls nothing else. It
// lives beside the device, the lowest layer that uses it (the sequencer, the
// start-up and the dialog use it too), so that no layer of the core includes the
// platform layers.
#pragma once
#include <cstdint>

#include "audio/sound_buffer.h"

using WindowHandle = void*;
using ThreadHandle = void*;

// Message box styles the device uses.
inline constexpr uint32_t kMessageOk = 0x0;
inline constexpr uint32_t kMessageIconError = 0x10;

// Dialog results.
inline constexpr int kDialogOk = 1;
inline constexpr int kDialogCancel = 2;

struct Platform {
  // The DirectSound object for the default playback device (DirectSoundCreate8).
  HResult (*createSoundSystem)(SoundSystem** out);
  // A modal message without an owner window (MessageBoxA).
  void (*showMessage)(const char* text, const char* caption, uint32_t style);
  void (*sleepMilliseconds)(uint32_t milliseconds);
  WindowHandle (*foregroundWindow)();
  // Starts main(argument) on a new thread at time-critical priority; null on failure.
  ThreadHandle (*createThread)(void (*main)(void*), void* argument);
  // Waits for the thread to end, then closes its handle.
  void (*joinThread)(ThreadHandle thread);
  // Shows the modal control dialog until it ends; returns its result (kDialogOk or other).
  int (*runDialog)();
  // Microseconds from an arbitrary fixed start, never going backwards. Paces the
  // device when it has no sound buffer; null = the standard steady clock.
  uint64_t (*monotonicMicroseconds)();
  // Optional, both or neither; null: the device looks at the play cursor every 1 ms
  // while it is far enough ahead. A count the sound card raises each time it has moved
  // the play cursor, and a wait that returns once the count differs from `seen` or
  // after timeoutMicroseconds, whichever comes first (earlier now and then is allowed).
  uint32_t (*playCursorMoves)() = nullptr;
  void (*waitForPlayCursor)(uint32_t seen, uint32_t timeoutMicroseconds) = nullptr;
};

