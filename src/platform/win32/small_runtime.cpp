// MinGW builds of the player only: the C++ runtime's error paths, replaced by a
// plain abort. The core never throws; these are reached only when the standard
// containers it fills at start-up cannot get memory, where the runtime's own
// versions would end the program too, after pulling in its string classes, its
// name demangler and its formatted printing (about a fifth of the program).
#if defined(__MINGW32__)
#include <cstdlib>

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
