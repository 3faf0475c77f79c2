/*
 * Supplies the Windows implementations gathered in the Platform table: DirectSound creation,
 * message boxes, sleeps, the foreground window, threads, the control dialog and a microsecond
 * clock. createThread hands threadEntry a heap-allocated ThreadStart. threadEntry copies and frees
 * it, raises the x87 precision, then runs the given function.
 */
#include "platform/win32/win32_platform.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cfloat>

#include "platform/win32/control_dialog_window.h"
#include "platform/win32/direct_sound_system.h"

namespace {

// Lives on the process heap from createThread until threadEntry copies it, so nothing on the
// caller's stack must outlive the call.
struct ThreadStart {
  void (*main)(void*);
  void* argument;
};

// Threads made by CreateThread start with the x87 unit rounding to 53 bits (the
// process's first thread gets 64 from the C runtime). The shared power function
// works in the 80-bit format, so the sequencer thread asks for full precision too.
void useExtendedPrecision() {
#if LDBL_MANT_DIG == 64 && (defined(__i386__) || defined(__x86_64__))
  unsigned short control = 0;
  __asm__ volatile("fnstcw %0" : "=m"(control));
  // 0x0300 sets both precision-control bits (8 and 9), selecting the 64-bit mantissa; the other
  // bits of the control word, such as the rounding mode, are kept.
  control = static_cast<unsigned short>(control | 0x0300);  // precision control: 64 bits
  __asm__ volatile("fldcw %0" : : "m"(control));
#endif
}

DWORD WINAPI threadEntry(void* parameter) {
  // Copied before the block is freed, because main runs after it is gone.
  const ThreadStart start = *static_cast<ThreadStart*>(parameter);
  HeapFree(GetProcessHeap(), 0, parameter);
  useExtendedPrecision();
  start.main(start.argument);
  return 0;
}

ThreadHandle createThread(void (*main)(void*), void* argument) {
  auto* start = static_cast<ThreadStart*>(HeapAlloc(GetProcessHeap(), 0, sizeof(ThreadStart)));
  if (start == nullptr) return nullptr;
  *start = {main, argument};
  HANDLE thread = CreateThread(nullptr, 0, threadEntry, start, 0, nullptr);
  if (thread == nullptr) {
    // The thread was never made, so threadEntry will not free the block; it is freed here.
    HeapFree(GetProcessHeap(), 0, start);
    return nullptr;
  }
  // The result is not checked; if the call fails the thread keeps its default priority.
  SetThreadPriority(thread, THREAD_PRIORITY_TIME_CRITICAL);
  return thread;
}

void joinThread(ThreadHandle thread) {
  // A null handle, as a failed createThread returns, is accepted and does nothing.
  if (thread == nullptr) return;
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}

void showMessage(const char* text, const char* caption, uint32_t style) { MessageBoxA(nullptr, text, caption, style); }

void sleepMilliseconds(uint32_t milliseconds) { Sleep(milliseconds); }

WindowHandle foregroundWindow() { return GetForegroundWindow(); }

uint64_t monotonicMicroseconds() {
  LARGE_INTEGER frequency;
  LARGE_INTEGER now;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&now);
  const auto ticks = static_cast<uint64_t>(now.QuadPart);
  const auto perSecond = static_cast<uint64_t>(frequency.QuadPart);
  // Splits ticks into whole seconds and a remainder so that ticks × 1000000 is never formed. At 10
  // MHz and 25000000 ticks: 2 × 1000000 + 5000000 × 1000000 / 10000000 = 2500000 µs.
  return ticks / perSecond * 1000000u + ticks % perSecond * 1000000u / perSecond;
}

// Initialised by position, so each entry must sit where Platform declares its field.
const Platform kWin32Platform = {
    createDirectSoundSystem, showMessage, sleepMilliseconds, foregroundWindow,
    createThread,            joinThread,  runControlDialog,  monotonicMicroseconds,
};

}  // namespace

const Platform& win32Platform() { return kWin32Platform; }
