// Counts the heap calls of the whole test program (malloc, calloc, realloc,
// aligned allocations and free, and so operator new and delete), so that a test
// can show that a code path neither allocates nor frees.
#pragma once
#include <cstdint>

namespace heap_counter {

// False where the counts are not available (a sanitizer owns the allocator).
bool available();
uint64_t allocations();
uint64_t releases();

}  // namespace heap_counter
