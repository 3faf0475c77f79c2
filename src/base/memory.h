// Memory helpers: heap blocks that are allocated once and never freed while playing.
#pragma once
#include <cstddef>

// Not zero-filled. A size whose computation overflowed should be passed as SIZE_MAX.
void* allocate(std::size_t bytes);
// Zero-filled. Large blocks come straight from the system as zero pages, which take
// no time and no memory until they are first written.
void* allocateZeroed(std::size_t bytes);
void release(void* block);  // null is ignored
// Zero-filled whole pages straight from the system, none of them touched yet: memory
// that is never written costs neither time nor resident memory, and the first write
// to each page costs a page fault. Null when the system has no memory. Release with
// releasePages and the same size.
void* allocatePages(std::size_t bytes);
void releasePages(void* block, std::size_t bytes);  // null is ignored
// The size of a large page where the system has them.
inline constexpr std::size_t kLargePageBytes = std::size_t{2} << 20;
// Zero pages for work arrays about to be written in full (the start-up builds):
// where the system offers them, in large pages (2 MB) and made present in one call
// rather than by one page fault per 4 KB page on first write. Sizes above one large
// page are rounded up to whole large pages. Release with releaseWorkPages and the
// same size.
void* allocateWorkPages(std::size_t bytes);
void releaseWorkPages(void* block, std::size_t bytes);  // null is ignored
// Tells the system that the pages holding [block, block + bytes), zero-filled memory
// (static arrays, allocatePages), are about to be written in full: where it can, it
// makes them present in one call instead of one page fault per page. A hint only.
void prepareForWriting(void* block, std::size_t bytes);
void fill(void* destination, unsigned char byte, std::size_t length);
void copy(void* destination, const void* source, std::size_t length);  // no overlap

// An array of count floats starting at a 16-byte boundary inside `storage`
// (count + 16 floats are allocated). Filled with zeros.
float* allocateAlignedFloats(std::size_t count, void** storage);

// Number of allocate() calls since start-up. Tests use it to check that
// rendering allocates nothing after the first block.
std::size_t allocationCount();
