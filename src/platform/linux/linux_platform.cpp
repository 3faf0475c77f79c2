/*
 * Provides the Linux Platform as one static table of SDL sound, POSIX threads, sleeps and the
 * monotonic clock. createThread() starts the sequencer thread and yields until that thread has
 * published its kernel thread id. It then raises the thread's priority by that id.
 * closeDialogOnSignals() blocks the closing signals and leaves them to a detached watcher thread,
 * which closes the dialog for each one.
 */
#include "platform/linux/linux_platform.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/linux/linux_dialog.h"
#include "platform/linux/play_cursor_signal.h"
#include "platform/linux/sdl_sound_system.h"
#include "platform/linux/thread_priority.h"

namespace {

struct LinuxThread {
  pthread_t thread;
  void (*main)(void*);
  void* argument;
  // 0 means the thread has not started yet. threadEntry replaces it with the thread's gettid().
  std::atomic<pid_t> id{0};
};

void* threadEntry(void* started) {
  auto* thread = static_cast<LinuxThread*>(started);
  pthread_setname_np(pthread_self(), "sequencer");
  // This release store pairs with the acquire loop in createThread.
  thread->id.store(gettid(), std::memory_order_release);
  thread->main(thread->argument);
  return nullptr;
}

// The sequencer thread, raised to real-time scheduling where the system allows it
// (thread_priority.h). The raising happens here, on the creating thread, so that all
// of it (RealtimeKit's D-Bus calls included) runs on one thread at start-up.
ThreadHandle createThread(void (*main)(void*), void* argument) {
  // The thread record lives on the heap until joinThread() deletes it.
  auto* thread = new LinuxThread{{}, main, argument};
  if (pthread_create(&thread->thread, nullptr, threadEntry, thread) != 0) {
    delete thread;
    return nullptr;
  }
  pid_t id = 0;
  while ((id = thread->id.load(std::memory_order_acquire)) == 0) sched_yield();
  raiseThreadPriority(id, ThreadUrgency::high);
  return thread;
}

void joinThread(ThreadHandle handle) {
  auto* thread = static_cast<LinuxThread*>(handle);
  if (!thread) return;
  pthread_join(thread->thread, nullptr);
  delete thread;
}

void sleepMilliseconds(uint32_t milliseconds) {
  timespec remaining{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  // nanosleep writes the time still left into `remaining`, so an interrupted sleep resumes with
  // only the rest.
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

WindowHandle foregroundWindow() { return nullptr; }

uint64_t monotonicMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Example: 2 s and 500000 ns give 2000500 µs.
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

sigset_t closingSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  return signals;
}

void* watchSignals(void*) {
  const sigset_t signals = closingSignals();
  for (;;) {
    int received = 0;
    // sigwait can take these signals only because they are blocked. Repeated signals each call
    // closeLinuxDialog().
    if (sigwait(&signals, &received) == 0) closeLinuxDialog();
  }
  return nullptr;
}

}  // namespace

const Platform& linuxPlatform() {
  static const Platform platform = {
      .createSoundSystem = SdlSoundSystem::create,
      .showMessage = showLinuxMessage,
      .sleepMilliseconds = sleepMilliseconds,
      .foregroundWindow = foregroundWindow,
      .createThread = createThread,
      .joinThread = joinThread,
      .runDialog = runLinuxDialog,
      .monotonicMicroseconds = monotonicMicroseconds,
      .playCursorMoves = playCursorMoves,
      .waitForPlayCursor = waitForPlayCursorMove,
  };
  return platform;
}

void closeDialogOnSignals() {
  const sigset_t signals = closingSignals();
  // The block applies to this thread and is inherited by every thread created after it, the
  // watcher included.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  pthread_t watcher;
  if (pthread_create(&watcher, nullptr, watchSignals, nullptr) == 0) pthread_detach(watcher);
}
