/*
 * On glibc builds with neither address nor thread sanitizer, the C allocation functions are
 * replaced by wrappers that bump one of two relaxed atomic counters and hand the call to glibc's
 * internal allocator. A test reads allocations() and releases() before and after a code path and
 * compares them, checking available() first.
 */
#include "hardening/heap_counter.h"

#include <atomic>
#include <cstddef>

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#if defined(__has_feature)
#if !__has_feature(address_sanitizer) && !__has_feature(thread_sanitizer)
// Where __has_feature exists, the compiler's own sanitizer check is used as well as the macros.
#define COUNT_HEAP 1
#endif
#else
#define COUNT_HEAP 1
#endif
#endif

namespace {
std::atomic<uint64_t> allocationCalls{0};
std::atomic<uint64_t> releaseCalls{0};
}  // namespace

#ifdef COUNT_HEAP
// These take the place of the C library's functions for the whole program and hand
// every call on to the library's own allocator.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t bytes) {
  allocationCalls.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(bytes);
}
void* calloc(std::size_t count, std::size_t bytes) {
  allocationCalls.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, bytes);
}
void* realloc(void* block, std::size_t bytes) {
  allocationCalls.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(block, bytes);
}
void* aligned_alloc(std::size_t alignment, std::size_t bytes) {
  allocationCalls.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(alignment, bytes);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t bytes) {
  allocationCalls.fetch_add(1, std::memory_order_relaxed);
  *out = __libc_memalign(alignment, bytes);
  // Failure is reported only by the return value; a null result for zero bytes still counts as
  // success.
  return *out != nullptr || bytes == 0 ? 0 : 12;  // ENOMEM
}
void free(void* block) {
  // A null free does nothing and is not counted; realloc always counts as one allocation, even
  // when it shrinks or frees.
  if (block != nullptr) releaseCalls.fetch_add(1, std::memory_order_relaxed);
  __libc_free(block);
}
}
#endif

namespace heap_counter {

bool available() {
#ifdef COUNT_HEAP
  return true;
#else
  return false;
#endif
}

uint64_t allocations() { return allocationCalls.load(std::memory_order_relaxed); }
uint64_t releases() { return releaseCalls.load(std::memory_order_relaxed); }

}  // namespace heap_counter
