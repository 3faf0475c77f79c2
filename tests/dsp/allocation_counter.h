// Counts heap allocations made through malloc, calloc and realloc (and so through
// operator new), so that a test can show a code path allocates nothing.
#pragma once

namespace allocation_counter {

// False where the count is not available (a sanitizer owns the allocator).
bool available();
long count();

}  // namespace allocation_counter
