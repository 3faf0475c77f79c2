/*
 * Every allocation here goes through one of four routes: the process heap (allocate,
 * allocateZeroed), whole pages from the system (allocatePages), pages rounded to large pages and
 * aligned for work buffers (allocateWorkPages), and 16-byte-aligned float arrays carved out of a
 * heap block. Each route has its own release, which must be given the same byte count where it
 * takes one. Every allocating call bumps one shared counter, failed or not.
 */
#include "base/memory.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#elif !defined(__wasi__)
#include <sys/mman.h>
#endif

namespace {
// Counts allocation calls only. Releases never lower it, and it is relaxed because only the total
// is read.
std::atomic<std::size_t> allocations{0};

std::size_t workPagesLength(std::size_t bytes) {
  // Above one large page, the size is rounded up to a whole number of them: 1.5 large pages
  // becomes 2. Anything up to one large page is kept as it is.
  return bytes > kLargePageBytes ? (bytes + kLargePageBytes - 1) / kLargePageBytes * kLargePageBytes : bytes;
}
}  // namespace

void* allocate(std::size_t bytes) {
  allocations.fetch_add(1, std::memory_order_relaxed);
#ifdef _WIN32
  return HeapAlloc(GetProcessHeap(), 0, bytes);  // the process heap; null when it cannot
#else
  return std::malloc(bytes);
#endif
}

void* allocateZeroed(std::size_t bytes) {
  allocations.fetch_add(1, std::memory_order_relaxed);
#ifdef _WIN32
  return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes);
#else
  return std::calloc(1, bytes);
#endif
}

std::size_t allocationCount() { return allocations.load(std::memory_order_relaxed); }

void release(void* block) {
#ifdef _WIN32
  if (block != nullptr) HeapFree(GetProcessHeap(), 0, block);
#else
  std::free(block);
#endif
}

void* allocatePages(std::size_t bytes) {
  allocations.fetch_add(1, std::memory_order_relaxed);
#ifdef _WIN32
  // VirtualAlloc and anonymous mmap both give zero-filled pages, as the wasi calloc does.
  return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
#elif defined(__wasi__)
  return std::calloc(1, bytes);  // grown memory comes zero-filled; nothing to map
#else
  void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return block == MAP_FAILED ? nullptr : block;
#endif
}

void releasePages(void* block, std::size_t bytes) {
  if (block == nullptr) return;
#ifdef _WIN32
  (void)bytes;
  VirtualFree(block, 0, MEM_RELEASE);
#elif defined(__wasi__)
  (void)bytes;
  std::free(block);
#else
  munmap(block, bytes);
#endif
}

void* allocateWorkPages(std::size_t bytes) {
#if defined(__linux__)
  const std::size_t length = workPagesLength(bytes);
  // Only sizes below one large page take the plain mapping. A request of exactly one large page is
  // aligned like the bigger ones.
  if (length < kLargePageBytes) {
    void* block = allocatePages(length);
#ifdef MADV_POPULATE_WRITE
    if (block != nullptr) madvise(block, length, MADV_POPULATE_WRITE);
#endif
    return block;
  }
  // Mapped with a large page's slack, then cut to a large-page boundary at both ends.
  allocations.fetch_add(1, std::memory_order_relaxed);
  void* mapped = mmap(nullptr, length + kLargePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  // Rounds start up to the next large-page boundary. The extra large page mapped guarantees that
  // length bytes still fit after it.
  const std::uintptr_t aligned = (start + kLargePageBytes - 1) & ~static_cast<std::uintptr_t>(kLargePageBytes - 1);
  if (aligned > start) munmap(mapped, aligned - start);
  // The mapping ends at start + length + one large page, so the slack past aligned + length is
  // start + kLargePageBytes - aligned. That is a whole large page when start was already aligned.
  if (const std::size_t tail = start + kLargePageBytes - aligned; tail > 0)
    munmap(reinterpret_cast<void*>(aligned + length), tail);
  void* block = reinterpret_cast<void*>(aligned);
  // Hints only: without large pages or without the call the pages come as usual.
#ifdef MADV_HUGEPAGE
  madvise(block, length, MADV_HUGEPAGE);
#endif
#ifdef MADV_POPULATE_WRITE
  madvise(block, length, MADV_POPULATE_WRITE);
#endif
  return block;
#else
  return allocatePages(workPagesLength(bytes));
#endif
}

// Repeats the rounding of allocateWorkPages, so the length unmapped matches the one mapped for the
// same bytes.
void releaseWorkPages(void* block, std::size_t bytes) { releasePages(block, workPagesLength(bytes)); }

void prepareForWriting(void* block, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  if (block == nullptr || bytes == 0) return;
  // Widens the range to whole 4096-byte pages. For example, 100 bytes at 0x1010 cover 0x1000 to
  // 0x2000.
  constexpr std::uintptr_t kPage = 4096;  // the pages holding the range, whole
  const auto start = reinterpret_cast<std::uintptr_t>(block) & ~(kPage - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(block) + bytes + kPage - 1) & ~(kPage - 1);
  madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
#else
  (void)block;
  (void)bytes;
#endif
}

void fill(void* destination, unsigned char byte, std::size_t length) {
  if (destination == nullptr || length == 0) return;
  std::memset(destination, byte, length);
}

void copy(void* destination, const void* source, std::size_t length) {
  if (destination == nullptr || source == nullptr || length == 0) return;
  std::memcpy(destination, source, length);
}

float* allocateAlignedFloats(std::size_t count, void** storage) {
  // Sixteen extra floats, 64 bytes, cover the at most 12 bytes skipped to reach 16-byte alignment.
  // The caller frees *storage with release, not the returned pointer.
  const std::size_t bytes = (count + 16) * sizeof(float);
  *storage = allocate(bytes);
  fill(*storage, 0, bytes);
  const auto address = reinterpret_cast<std::uintptr_t>(*storage);
  // When the allocation fails, fill does nothing and a null address rounds to null, so the caller
  // gets null back.
  return reinterpret_cast<float*>((address + 15) & ~static_cast<std::uintptr_t>(15));
}
