// The sound card's word to the sequencer that the play cursor has moved: a count
// that the card raises after every move of an emulated buffer's play cursor, and a
// wait on that count (a futex), so that the sequencer, while it is far enough ahead,
// sleeps until the cursor moves instead of looking at it every millisecond. One count
// for the process: a move of any buffer ends every wait, which is only ever early.
#pragma once
#include <cstdint>

// The card's side (the audio callback): raises the count and wakes the waiters. No
// lock, no allocation, never blocks.
void signalPlayCursorMove();

// The count so far. Read it before looking at the play cursor, then wait with it.
uint32_t playCursorMoves();

// Returns once the count differs from `seen` (at once if it already does), after
// timeoutMicroseconds, or on a signal delivered to the thread.
void waitForPlayCursorMove(uint32_t seen, uint32_t timeoutMicroseconds);
