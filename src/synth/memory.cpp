/*
 * Thin wrappers over malloc, free, memset and memcpy. allocate counts each of its calls in a
 * relaxed atomic that allocationCount reads. fill and copy do nothing on a null pointer or a zero
 * length.
 */
#include "synth/memory.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {
std::atomic<std::size_t> allocations{0};
}

void* allocate(std::size_t bytes) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(bytes);
}

std::size_t allocationCount() { return allocations.load(std::memory_order_relaxed); }

void release(void* block) { std::free(block); }

void fill(void* destination, unsigned char byte, std::size_t length) {
  if (destination == nullptr || length == 0) return;
  std::memset(destination, byte, length);
}

void copy(void* destination, const void* source, std::size_t length) {
  if (destination == nullptr || source == nullptr || length == 0) return;
  std::memcpy(destination, source, length);
}

float* allocateAlignedFloats(std::size_t count, void** storage) {
  // Sixteen extra floats leave room to round the address up to 16 bytes; the caller releases
  // *storage, not the returned pointer, and a failed malloc rounds 0 to null.
  const std::size_t bytes = (count + 16) * sizeof(float);
  *storage = allocate(bytes);
  fill(*storage, 0, bytes);
  const auto address = reinterpret_cast<std::uintptr_t>(*storage);
  return reinterpret_cast<float*>((address + 15) & ~static_cast<std::uintptr_t>(15));
}
