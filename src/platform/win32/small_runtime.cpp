// MinGW builds of the player only: the C++ runtime's error paths, replaced by a
// plain abort. The core never throws; these are reached only when the standard
// containers it fills at start-up cannot get memory, where the runtime's own
// versions would end the program too, after pulling in its string classes, its
// name demangler and its formatted printing (about a fifth of the program).
#if defined(__MINGW32__)
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <new>

// Allocation without the runtime's exceptions: a failed plain new ends the program
// (as the runtime's bad_alloc would, uncaught), the nothrow forms return null. The
// runtime's own operator new throws and its nothrow form catches, which links the
// whole unwinder and, through its emergency pool's lock, the threads library.
void* operator new(std::size_t size) {
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  std::abort();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size != 0 ? size : 1); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size != 0 ? size : 1); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

// The core's steady clock (its fallback when a platform gives no clock of its own,
// which the Windows one always does): the performance counter, as the platform's
// clock reads it. The runtime's version links its exception tables and the threads
// library's clock.
namespace std::chrono::_V2 {
steady_clock::time_point steady_clock::now() noexcept {
  LARGE_INTEGER frequency, counter;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&counter);
  const long long whole = counter.QuadPart / frequency.QuadPart;
  const long long part = counter.QuadPart % frequency.QuadPart;
  return time_point(duration(whole * 1000000000LL + part * 1000000000LL / frequency.QuadPart));
}
}  // namespace std::chrono::_V2

namespace __gnu_cxx {
void __verbose_terminate_handler() { std::abort(); }
}  // namespace __gnu_cxx

namespace std {
[[noreturn]] void __throw_bad_alloc() { std::abort(); }
[[noreturn]] void __throw_bad_array_new_length() { std::abort(); }
[[noreturn]] void __throw_length_error(const char*) { std::abort(); }
[[noreturn]] void __throw_out_of_range_fmt(const char*, ...) { std::abort(); }
}  // namespace std
#endif
