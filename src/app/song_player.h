// The top-level object: owns the output device, the 16 instruments and the
// decoded song, and runs the sequencer thread.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/platform.h"
#include "song/decoded_song.h"

class AudioDevice;
class Engine;
class Instrument;

// Optional hook called by the sequencer: track -1 for a rendered block (with the
// device's output level), otherwise a delivered note-on.
using EventObserver = void (*)(void* data, int32_t track, int32_t note, int32_t velocity, float level);

class SongPlayer {
 public:
  static constexpr int kInstrumentCount = 16;
  static constexpr int kBufferMilliseconds = 1000;

  // Creates the device and the engine with its 16 instruments, registered with the
  // device in slot order.
  explicit SongPlayer(const Platform& platform);

  void decodeSong(const uint8_t* image);  // a trusted image (validate outside images first)
  void applyPresets(const uint8_t* table);  // 259 rows x 13 instruments
  void enableLooping() { loopEnabled = true; }
  void openOutput();
  void buildSpectralTables();
  void prepareEffects();  // what the loaded settings' effects need, made before playing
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
  static void sequencerMain(void* player);

  const Platform& platform;
  EventObserver observer = nullptr;
  void* observerData = nullptr;
  int32_t trackCount = 0;
  uint32_t songLength = 0;
  std::atomic<bool> loopEnabled{false};
  Instrument* instruments[kInstrumentCount] = {};  // the engine's, slot by slot
  Engine* engine = nullptr;                        // owns the instruments
  AudioDevice* device = nullptr;
  std::atomic<bool> stopRequested{false};
  bool songEnded = false;
  std::atomic<bool> running{false};
  ThreadHandle sequencerThread = nullptr;
  uint32_t songPosition = 0;
  DecodedSong* song = nullptr;
};
