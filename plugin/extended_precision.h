// The engine's shared power function works in the 80-bit format, so the threads that
// render or build tables need the x87 unit rounding to 64 bits. Windows gives its
// new threads 53 (a host's audio thread, the plugin's worker); this guard asks for 64
// and gives the host back its own setting when it ends.
#pragma once
#include <cfloat>

namespace plugin {

class ExtendedPrecision {
 public:
#if LDBL_MANT_DIG == 64 && (defined(__i386__) || defined(__x86_64__)) && defined(__GNUC__)
  ExtendedPrecision() {
    __asm__ volatile("fnstcw %0" : "=m"(saved_));
    unsigned short control = static_cast<unsigned short>(saved_ | 0x0300);  // precision control: 64 bits
    __asm__ volatile("fldcw %0" : : "m"(control));
  }
  ~ExtendedPrecision() { __asm__ volatile("fldcw %0" : : "m"(saved_)); }

 private:
  unsigned short saved_ = 0;
#else
  ExtendedPrecision() = default;
#endif
  ExtendedPrecision(const ExtendedPrecision&) = delete;
  ExtendedPrecision& operator=(const ExtendedPrecision&) = delete;
};

}  // namespace plugin
