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
#endif

namespace {
std::atomic<std::size_t> allocations{0};
}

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

void fill(void* destination, unsigned char byte, std::size_t length) {
  if (destination == nullptr || length == 0) return;
  std::memset(destination, byte, length);
}

void copy(void* destination, const void* source, std::size_t length) {
  if (destination == nullptr || source == nullptr || length == 0) return;
  std::memcpy(destination, source, length);
}

float* allocateAlignedFloats(std::size_t count, void** storage) {
  const std::size_t bytes = (count + 16) * sizeof(float);
  *storage = allocate(bytes);
  fill(*storage, 0, bytes);
  const auto address = reinterpret_cast<std::uintptr_t>(*storage);
  return reinterpret_cast<float*>((address + 15) & ~static_cast<std::uintptr_t>(15));
}
