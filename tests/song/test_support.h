// Test helpers for the song and app suites: song images built from event lists,
// a thread-capable platform, a scripted output device, players kept alive.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/song_player.h"
#include "audio/audio_device.h"
#include "song/decoded_song.h"
#include "song/note_target.h"

namespace test_support {

struct TestEvent {
  uint16_t delta;
  uint8_t status;
  uint8_t note;
  uint8_t velocity;
};

inline TestEvent on(uint16_t delta, uint8_t note, uint8_t velocity = 100) { return {delta, 144, note, velocity}; }
inline TestEvent off(uint16_t delta, uint8_t note) { return {delta, 128, note, 0}; }

inline void appendUint32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// An image from the raw bytes of each track's data (missing tracks: FF FF).
inline std::vector<uint8_t> imageFromTrackBytes(uint32_t songLength, const std::vector<std::vector<uint8_t>>& tracks) {
  std::vector<uint8_t> image;
  appendUint32(image, songLength);
  std::vector<uint8_t> data;
  for (int t = 0; t < kTrackCount; ++t) {
    appendUint32(image, static_cast<uint32_t>(kSongHeaderBytes + data.size()));
    if (t < static_cast<int>(tracks.size()))
      data.insert(data.end(), tracks[t].begin(), tracks[t].end());
    else
      data.insert(data.end(), {0xFF, 0xFF});
  }
  image.insert(image.end(), data.begin(), data.end());
  return image;
}

// A track's data as the song compiler writes it: deltas below 128 in one byte,
// velocity 127 as the note's flag bit.
inline std::vector<uint8_t> encodeTrack(const std::vector<TestEvent>& events) {
  std::vector<uint8_t> out;
  for (const TestEvent& e : events) {
    if (e.delta < 128) {
      out.push_back(static_cast<uint8_t>(e.delta * 2));
    } else {
      const uint16_t code = static_cast<uint16_t>(e.delta * 2 + 1);
      out.push_back(static_cast<uint8_t>(code));
      out.push_back(static_cast<uint8_t>(code >> 8));
    }
  }
  out.insert(out.end(), {0xFF, 0xFF});
  for (const TestEvent& e : events) out.push_back(e.status);
  for (const TestEvent& e : events) out.push_back(static_cast<uint8_t>(e.note | (e.velocity == 127 ? 0x80 : 0)));
  for (const TestEvent& e : events)
    if (e.velocity != 127) out.push_back(e.velocity);
  return out;
}

// songLength 0 means 5 × the number of events, as in a well-formed song.
inline std::vector<uint8_t> buildSongImage(const std::vector<std::vector<TestEvent>>& tracks, uint32_t songLength = 0) {
  std::vector<std::vector<uint8_t>> bytes;
  uint32_t events = 0;
  for (const auto& track : tracks) {
    bytes.push_back(encodeTrack(track));
    events += static_cast<uint32_t>(track.size());
  }
  return imageFromTrackBytes(songLength != 0 ? songLength : 5 * events, bytes);
}

// Real threads, real sleeps, no sound system, a dialog that ends with dialogResult.
struct TestPlatform {
  static inline std::atomic<int> dialogResult{kDialogOk};
  static inline std::atomic<int> threadsCreated{0};
  static inline std::atomic<SongPlayer*> lastThreadArgument{nullptr};
  // Start-up calls made on the main thread: 'S' sound system, 'T' thread, 'D' dialog.
  static inline std::string startupCalls;

  static const Platform& get() {
    static const Platform platform{
        [](SoundSystem**) -> HResult {
          startupCalls += 'S';
          return kResultFail;
        },
        [](const char*, const char*, uint32_t) {},
        [](uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); },
        []() -> WindowHandle { return nullptr; },
        [](void (*main)(void*), void* argument) -> ThreadHandle {
          ++threadsCreated;
          startupCalls += 'T';
          lastThreadArgument = static_cast<SongPlayer*>(argument);
          return new std::thread(main, argument);
        },
        [](ThreadHandle handle) {
          auto* thread = static_cast<std::thread*>(handle);
          thread->join();
          delete thread;
        },
        []() -> int {
          startupCalls += 'D';
          return dialogResult;
        },
        nullptr,  // the standard steady clock
    };
    return platform;
  }
};

// Objects that live as long as the process, as the player does in the program.
// The list is never destroyed, so they stay reachable for the leak checker.
template <typename T>
T* keepForever(T* object) {
  static auto* objects = new std::vector<void*>();
  objects->push_back(object);
  return object;
}

inline SongPlayer* newPlayer() { return keepForever(new SongPlayer(TestPlatform::get())); }

// An output device that renders a block on every call until its budget is used
// up; from then on it behaves like a full buffer (1 ms sleep, false) and raises
// `exhausted`. The frame counter can start anywhere.
class ScriptedDevice : public AudioDevice {
 public:
  explicit ScriptedDevice(int64_t blockBudget, int64_t startFrames = 0)
      : budget(blockBudget), startFrames(startFrames) {}

  bool renderBlock() override {
    if (blocks == budget) {
      exhausted = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return false;
    }
    ++blocks;
    frames += 100;
    if (onBlock) onBlock();
    return true;
  }
  bool prime() override { ++primes; return true; }
  bool start() override { ++starts; frames = startFrames; return true; }
  void stop() override { ++stops; }
  int64_t framesWritten() override { return frames; }
  float outputLevel() override { return static_cast<float>(blocks); }

  int64_t budget;
  int64_t startFrames;
  int64_t blocks = 0;
  int64_t frames = 0;
  int primes = 0, starts = 0, stops = 0;
  std::function<void()> onBlock;
  std::atomic<bool> exhausted{false};
};

// Replaces the player's device; the old one stays alive (players are never torn down).
inline ScriptedDevice* installScriptedDevice(SongPlayer& player, int64_t blockBudget, int64_t startFrames = 0) {
  keepForever(player.device);
  auto* device = keepForever(new ScriptedDevice(blockBudget, startFrames));
  player.device = device;
  return device;
}

// Records what the sequencer hands over, with the device's frame count then.
struct RecordingTarget final : NoteTarget {
  struct Delivery {
    int64_t frames;
    int32_t slot;
    bool on;
    uint8_t note;
    uint8_t velocity;
    bool operator==(const Delivery&) const = default;
  };
  AudioDevice* device = nullptr;
  std::vector<Delivery> deliveries;
  void deliverNoteOn(int32_t slot, uint8_t note, uint8_t velocity) override {
    deliveries.push_back({device->framesWritten(), slot, true, note, velocity});
  }
  void deliverNoteOff(int32_t slot, uint8_t note) override {
    deliveries.push_back({device->framesWritten(), slot, false, note, 0});
  }
};

inline void PrintTo(const RecordingTarget::Delivery& d, std::ostream* out) {
  *out << "{" << d.frames << ", slot " << d.slot << (d.on ? ", on " : ", off ") << int{d.note} << " "
       << int{d.velocity} << "}";
}

inline void waitFor(const std::function<bool()>& condition) {
  while (!condition()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace test_support
