// The sequencer: merges the 16 tracks of the decoded song in time order, has the
// output device render blocks until each event is due and hands the event to the
// slot of its track. Runs on its own thread, paced by the device.
#pragma once
#include <atomic>
#include <cstdint>

#include "audio/platform.h"
#include "song/decoded_song.h"

class AudioDevice;
class NoteTarget;

// Optional hook called by the sequencer: track -1 for a rendered block (with the
// device's output level), otherwise a delivered note-on.
using EventObserver = void (*)(void* data, int32_t track, int32_t note, int32_t velocity, float level);

class Sequencer {
 public:
  explicit Sequencer(const Platform& platform) : platform(platform) {}
  Sequencer(const Sequencer&) = delete;
  Sequencer& operator=(const Sequencer&) = delete;

  // Stops the sequencer and decodes a trusted image (validate outside images
  // first); playing starts from its beginning.
  void decodeSong(const uint8_t* image);
  void enableLooping() { loopEnabled = true; }
  // Needs a song, a device and a target.
  void startSequencer();
  void stopSequencer();

  // The sequencer's steps.
  struct NextEvent {
    int32_t track;  // -1 when no track has a pending event
    uint16_t delta;
  };
  NextEvent selectNextEvent() const;
  void advanceOtherTracks(int32_t chosen, uint16_t delta);
  void restartSong();
  // The thread's function; its argument is the Sequencer.
  static void sequencerMain(void* sequencer);

  const Platform& platform;
  EventObserver observer = nullptr;
  void* observerData = nullptr;
  int32_t trackCount = 0;
  uint32_t songLength = 0;
  std::atomic<bool> loopEnabled{false};
  AudioDevice* device = nullptr;   // not owned
  NoteTarget* target = nullptr;    // track k's events go to its slot k; not owned
  std::atomic<bool> stopRequested{false};
  bool songEnded = false;
  std::atomic<bool> running{false};
  ThreadHandle sequencerThread = nullptr;
  uint32_t songPosition = 0;
  DecodedSong* song = nullptr;  // owned; replaced by decodeSong
};
