// A sound system, buffer and platform driven by a script, for tests of the
// output logic and of everything that renders through it: scripted play cursor,
// lost buffers, failing calls, a manual clock; records what the device did.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "audio/platform.h"
#include "audio/sound_buffer.h"

class ScriptedSoundBuffer final : public SoundBuffer {
 public:
  explicit ScriptedSoundBuffer(uint32_t bytes = 176400) : memory(bytes, 0xAA) {}

  HResult getCurrentPosition(uint32_t* play, uint32_t* write) override {
    touch();
    ++positionReads;
    *play = playCursor;
    *write = playCursor;
    return kResultOk;
  }
  // Wraps like a looping buffer: the tail of the buffer, then its start.
  HResult lock(uint32_t offset, uint32_t bytes, void** region1, uint32_t* length1, void** region2,
               uint32_t* length2, uint32_t flags) override {
    touch();
    locks.push_back({offset, bytes, flags});
    if (lost) return kResultBufferLost;
    if (lockResult != kResultOk) return lockResult;
    const auto size = static_cast<uint32_t>(memory.size());
    const uint32_t first = bytes < size - offset ? bytes : size - offset;
    *region1 = memory.data() + offset;
    *length1 = first;
    *region2 = first < bytes ? memory.data() : nullptr;
    *length2 = bytes - first;
    return kResultOk;
  }
  HResult unlock(void*, uint32_t length1, void*, uint32_t length2) override {
    touch();
    unlocks.push_back(length1 + length2);
    return unlockResult;
  }
  HResult restore() override {
    touch();
    ++restores;
    if (restoreRepairs) lost = false;
    return kResultOk;
  }
  HResult setCurrentPosition(uint32_t offset) override {
    touch();
    playCursor = offset;
    ++positionSets;
    return kResultOk;
  }
  HResult play(uint32_t, uint32_t, uint32_t flags) override {
    touch();
    playFlags = flags;
    ++plays;
    return playResult;
  }
  HResult stop() override {
    touch();
    ++stops;
    return kResultOk;
  }
  void release() override { ++releases; }

  struct LockCall {
    uint32_t offset, bytes, flags;
  };

  // Script.
  std::vector<uint8_t> memory;
  uint32_t playCursor = 0;
  bool lost = false;           // locks report the buffer lost until a restore repairs it
  bool restoreRepairs = true;
  HResult lockResult = kResultOk;
  HResult unlockResult = kResultOk;
  HResult playResult = kResultOk;

  // Record.
  std::vector<LockCall> locks;
  std::vector<uint32_t> unlocks;  // bytes per unlock
  int restores = 0, positionSets = 0, plays = 0, stops = 0, releases = 0;
  int callsAfterRelease = 0;
  uint32_t playFlags = 0;
  std::atomic<uint32_t> positionReads{0};

 private:
  void touch() {
    if (releases > 0) ++callsAfterRelease;
  }
};

class ScriptedSoundSystem final : public SoundSystem {
 public:
  HResult setCooperativeLevel(void* window, uint32_t level) override {
    cooperativeWindow = window;
    cooperativeLevel = level;
    return cooperativeResult;
  }
  HResult createSoundBuffer(const BufferDescription& description, SoundBuffer** out) override {
    flags = description.flags;
    bufferBytes = description.bufferBytes;
    format = *description.format;
    if (bufferResult < 0) return bufferResult;
    buffer.memory.assign(description.bufferBytes, 0xAA);
    *out = &buffer;
    return bufferResult;
  }
  void release() override { ++releases; }

  HResult cooperativeResult = kResultOk;
  HResult bufferResult = kResultOk;

  ScriptedSoundBuffer buffer;
  void* cooperativeWindow = nullptr;
  uint32_t cooperativeLevel = 0;
  uint32_t flags = 0;
  uint32_t bufferBytes = 0;
  WaveFormat format{};
  int releases = 0;
};

// The platform of one test. Only one may exist at a time: the hooks are plain
// functions and find it through `current`.
class ScriptedPlatform {
 public:
  struct Message {
    std::string text, caption;
    uint32_t style;
  };

  ScriptedPlatform() {
    current = this;
    platform = {&createSoundSystem, &showMessage, &sleepMilliseconds, &foregroundWindow,
                &createThread,      &joinThread,  &runDialog,         &monotonicMicroseconds};
  }
  ~ScriptedPlatform() { current = nullptr; }

  // Lets the device wait for play cursor moves, recording each wait instead of
  // waiting. The count of moves it reads is the count of looks at the cursor so far,
  // as if the card moved the cursor at every look.
  void signalCursorMoves() {
    platform.playCursorMoves = &playCursorMoves;
    platform.waitForPlayCursor = &waitForPlayCursor;
  }
  ScriptedPlatform(const ScriptedPlatform&) = delete;
  ScriptedPlatform& operator=(const ScriptedPlatform&) = delete;

  Platform platform{};
  ScriptedSoundSystem system;
  HResult createResult = kResultOk;
  std::vector<Message> messages;
  // Shared with a rendering thread, hence atomic.
  std::atomic<int> sleeps{0};
  std::atomic<uint64_t> microseconds{0};      // the monotonic clock
  std::atomic<uint64_t> microsecondsPerSleep{0};  // how far each 1 ms sleep moves the clock
  struct CursorWait {
    uint32_t seen, timeoutMicroseconds;
  };
  std::vector<CursorWait> cursorWaits;

  static inline ScriptedPlatform* current = nullptr;

 private:
  static HResult createSoundSystem(SoundSystem** out) {
    if (current->createResult < 0) return current->createResult;
    *out = &current->system;
    return current->createResult;
  }
  static void showMessage(const char* text, const char* caption, uint32_t style) {
    current->messages.push_back({text, caption, style});
  }
  static void sleepMilliseconds(uint32_t milliseconds) {
    current->sleeps += 1;
    current->microseconds += current->microsecondsPerSleep * milliseconds;
  }
  static WindowHandle foregroundWindow() { return reinterpret_cast<WindowHandle>(0x1234); }
  static ThreadHandle createThread(void (*main)(void*), void* argument) { return new std::thread(main, argument); }
  static void joinThread(ThreadHandle handle) {
    auto* thread = static_cast<std::thread*>(handle);
    thread->join();
    delete thread;
  }
  static int runDialog() { return 0; }
  static uint64_t monotonicMicroseconds() { return current->microseconds; }
  static uint32_t playCursorMoves() { return current->system.buffer.positionReads; }
  static void waitForPlayCursor(uint32_t seen, uint32_t timeoutMicroseconds) {
    current->cursorWaits.push_back({seen, timeoutMicroseconds});
  }
};
