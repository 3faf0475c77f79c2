#include "allocation_counter.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define COUNT_ALLOCATIONS 1
#endif

namespace {
std::atomic<long> allocations{0};
}

#ifdef COUNT_ALLOCATIONS
// These definitions take the place of the C library's for the whole test program and
// hand every request on to the library's own allocator.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);

void* malloc(std::size_t bytes) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(bytes);
}
void* calloc(std::size_t count, std::size_t bytes) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, bytes);
}
void* realloc(void* block, std::size_t bytes) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(block, bytes);
}
}
#endif

namespace allocation_counter {

bool available() {
#ifdef COUNT_ALLOCATIONS
  return true;
#else
  return false;
#endif
}

long count() { return allocations.load(std::memory_order_relaxed); }

}  // namespace allocation_counter
