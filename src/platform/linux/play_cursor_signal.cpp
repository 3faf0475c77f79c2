#include "platform/linux/play_cursor_signal.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>

namespace {

// The futex word; 32 bits as the kernel reads it, and always lock-free.
std::atomic<uint32_t> moves{0};
static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

uint32_t* word() { return reinterpret_cast<uint32_t*>(&moves); }

}  // namespace

void signalPlayCursorMove() {
  // Release: a waiter that sees the new count sees the cursor that was stored before.
  moves.fetch_add(1, std::memory_order_release);
  syscall(SYS_futex, word(), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

uint32_t playCursorMoves() { return moves.load(std::memory_order_acquire); }

void waitForPlayCursorMove(uint32_t seen, uint32_t timeoutMicroseconds) {
  if (moves.load(std::memory_order_acquire) != seen) return;
  const timespec timeout{static_cast<time_t>(timeoutMicroseconds / 1000000),
                         static_cast<long>(timeoutMicroseconds % 1000000) * 1000L};
  // The kernel compares the word with `seen` and sleeps in one step, so a move between
  // the load above and this call is never slept through. Ends early on EAGAIN (the
  // count moved), EINTR or a spurious wake; the caller looks at the cursor again.
  syscall(SYS_futex, word(), FUTEX_WAIT_PRIVATE, seen, &timeout, nullptr, 0);
}
