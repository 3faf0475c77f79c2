/*
 * Builds the offline Platform table from plain functions. A sound system made through it takes
 * whichever sink currentSink holds at that moment and hands it to every buffer it creates.
 * Messages go to stderr, threads are heap std::thread objects that joinThread joins and deletes,
 * the dialog returns 0 at once, and time comes from the steady clock. PcmCapture appends each
 * committed block to its byte vector and reads it back as 16-bit samples.
 */
#include "platform/offline/offline_platform.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/offline/offline_sound_buffer.h"

namespace {

// Atomic, so a sink installed by setOfflineSink on one thread is read whole by createSoundSystem
// on another.
std::atomic<PcmSink*> currentSink{nullptr};

// Never fails; `out` is written without a null check, so callers must pass a valid pointer.
HResult createSoundSystem(SoundSystem** out) {
  *out = new OfflineSoundSystem(currentSink.load());
  return kResultOk;
}

void showMessage(const char* text, const char* caption, uint32_t) { std::fprintf(stderr, "%s: %s\n", caption, text); }

void sleepMilliseconds(uint32_t milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

WindowHandle foregroundWindow() { return nullptr; }

ThreadHandle createThread(void (*main)(void*), void* argument) { return new std::thread(main, argument); }

// A null handle is ignored; a thread that is no longer joinable is still deleted, so each handle
// from createThread is freed exactly once here.
void joinThread(ThreadHandle handle) {
  auto* thread = static_cast<std::thread*>(handle);
  if (thread == nullptr) return;
  if (thread->joinable()) thread->join();
  delete thread;
}

int runDialog() { return 0; }

// Steady clock: it never goes backwards, but its epoch is unspecified, so only differences between
// two calls mean anything.
uint64_t monotonicMicroseconds() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

const Platform kOfflinePlatform = {
    createSoundSystem, showMessage, sleepMilliseconds, foregroundWindow,
    createThread,      joinThread,  runDialog,         monotonicMicroseconds,
};

}  // namespace

const Platform& offlinePlatform() { return kOfflinePlatform; }

void setOfflineSink(PcmSink* sink) { currentSink.store(sink); }

void PcmCapture::write(const void* data, uint32_t length) {
  const auto* begin = static_cast<const uint8_t*>(data);
  bytes.insert(bytes.end(), begin, begin + length);
}

// An odd trailing byte is left out: 5 captured bytes give 2 samples, and 4 bytes are copied.
std::vector<int16_t> PcmCapture::samples() const {
  std::vector<int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}
