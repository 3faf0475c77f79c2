// The top-level object: the sequencer with its decoded song and thread, the
// output device and the engine with the 16 instruments, each instrument
// registered with the device as a generator and receiving its track's events.
#pragma once
#include <cstdint>

#include "audio/platform.h"
#include "song/sequencer.h"

class Engine;
class Instrument;

class SongPlayer : public Sequencer {
 public:
  static constexpr int kInstrumentCount = 16;
  static constexpr int kBufferMilliseconds = 1000;

  // Creates the device and the engine with its 16 instruments, registered with the
  // device in slot order; the engine receives the sequencer's events.
  explicit SongPlayer(const Platform& platform);

  void applyPresets(const uint8_t* table);  // 259 rows x 13 instruments
  void openOutput();
  void buildSpectralTables();
  void prepareEffects();  // what the loaded settings' effects need, made before playing

  // The thread's function with the player as its argument (tests and benchmarks
  // run it on their own thread).
  static void sequencerMain(void* player) {
    Sequencer::sequencerMain(static_cast<Sequencer*>(static_cast<SongPlayer*>(player)));
  }

  Instrument* instruments[kInstrumentCount] = {};  // the engine's, slot by slot
  Engine* engine = nullptr;                        // owns the instruments
};
