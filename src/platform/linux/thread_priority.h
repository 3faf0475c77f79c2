// Scheduling for the player's time-critical threads (the sequencer and the sound
// callback): real-time where the system allows it, otherwise as high as it allows,
// otherwise as it is. Nothing is reported: a thread that keeps the normal priority
// still plays, only less safely on a busy machine.
#pragma once
#include <sys/types.h>

enum class ThreadUrgency {
  high,     // the sequencer: renders ahead of the card
  highest,  // the card: hands the buffer's bytes to the sound server
};

// Raises the thread with kernel id `thread` (a thread of this process): SCHED_FIFO
// directly (root, or an rtprio limit), else real-time through RealtimeKit over D-Bus
// (SDL's client), else a negative nice value (directly or through RealtimeKit).
// Returns what it got: "fifo", "realtimekit", "nice" or "normal".
const char* raiseThreadPriority(pid_t thread, ThreadUrgency urgency);

// The kernel ids of this process's threads (at most `most` of them); returns how many.
int listThreads(pid_t* ids, int most);
