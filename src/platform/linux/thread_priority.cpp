#include "platform/linux/thread_priority.h"

#include <SDL.h>
#include <dirent.h>
#include <sched.h>

#include <cstdlib>

namespace {

// Low real-time priorities, above every normally scheduled thread (both threads sleep
// most of the time); the card a little above the sequencer whose bytes it hands on.
int fifoPriority(ThreadUrgency urgency) {
  return sched_get_priority_min(SCHED_FIFO) + (urgency == ThreadUrgency::highest ? 11 : 9);
}

}  // namespace

const char* raiseThreadPriority(pid_t thread, ThreadUrgency urgency) {
  sched_param priority{};
  priority.sched_priority = fifoPriority(urgency);
  if (sched_setscheduler(thread, SCHED_FIFO | SCHED_RESET_ON_FORK, &priority) == 0) return "fifo";
  const SDL_ThreadPriority level =
      urgency == ThreadUrgency::highest ? SDL_THREAD_PRIORITY_TIME_CRITICAL : SDL_THREAD_PRIORITY_HIGH;
  const char* got = "normal";
  if (SDL_LinuxSetThreadPriorityAndPolicy(thread, level, SCHED_FIFO) == 0) {
    got = "realtimekit";
  } else if (SDL_LinuxSetThreadPriorityAndPolicy(thread, level, SCHED_OTHER) == 0) {
    got = "nice";
  }
  SDL_ClearError();
  return got;
}

int listThreads(pid_t* ids, int most) {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return 0;
  int count = 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.' || count == most) continue;
    ids[count++] = static_cast<pid_t>(std::atoi(entry->d_name));
  }
  closedir(tasks);
  return count;
}
