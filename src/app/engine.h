// The engine: the synthesizer core as front ends drive it (the player and
// songrender through SongPlayer, the instrument plugin, the web page, the song
// tool). Sixteen instrument slots, a preset table, notes and parameter changes at
// given frames, and the mix rendered as float and as the device's 16-bit PCM. No
// thread, no sound device, no dialog.
//
// Time. The engine renders in requests of 100 frames, as the player's device
// does: request k covers frames 100k .. 100k+99, counted from creation, and is
// mixed (every present slot's instrument, in slot order, into a mix of +0) and
// converted when render first needs one of its frames. render hands out any
// number of frames from those requests, so the calls' sizes never change the
// output.
//
// When an event at frame F takes effect: immediately before the first request
// that starts at a frame >= F and is rendered after the event was given. Events
// due at the same request act in the order they were given. So an event whose
// frame is a multiple of 100 acts exactly from that frame; any other F acts from
// the next multiple of 100 above it (100 * ceil(F / 100)); an event for a frame
// that render has already reached acts from the next request. This is exactly the
// player: its sequencer delivers an event after the device has written a whole
// number of requests, and the event acts from the next request. A front end that
// gives the notes of a song at the frames where the sequencer delivers them (the
// device's frame count at delivery) renders the same bits as songrender.
//
// After creation (and the start-up steps below) no call allocates, locks or
// blocks. The engine is not shared between threads: one thread at a time.
#pragma once
#include <cstdint>

#include "song/note_target.h"

class Instrument;

class Engine final : public NoteTarget {
 public:
  static constexpr int kSlotCount = 16;
  static constexpr uint32_t kAllSlots = 0xFFFF;
  static constexpr int kRequestFrames = 100;
  static constexpr int kEventCapacity = 4096;  // events given and not yet due
  static constexpr int32_t kSampleRate = 44100;

  // Creates the instruments of the slots whose bit is set in `slots` (bit i =
  // slot i), each at 44100 Hz, then applies `presetTable` (see applyPresets; null
  // leaves every parameter at its construction position, 0). A slot left out has
  // no instrument: it renders nothing and ignores its events. That gives the same
  // bits as a present instrument that never sounds: a silent instrument adds
  // exact zeros and the mix starts at +0, so an engine with only slot k renders
  // what the full engine renders when only slot k plays (an instrument plugin
  // needs only its one slot).
  explicit Engine(const uint8_t* presetTable = nullptr, uint32_t slots = kAllSlots);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Start-up steps, in this order, before the first render (not while another
  // thread renders this engine):
  // - applyPresets: the 3367-byte preset table (259 rows x 13 columns) into slots
  //   0..12; slots 13..15 are not touched. Trusted: check tables from outside
  //   with validatePresetTable first.
  // - buildSpectralTables: the waveform-6 tables the settings call for; the slow
  //   step (tens of ms). Parameter changes of spectral settings made later take
  //   effect at the next call.
  // - prepareEffects: the delay lines of the instruments whose delay is on.
  //   (An instrument whose delay is switched on later by setParameter creates
  //   its lines in that render.)
  void applyPresets(const uint8_t* presetTable);
  void buildSpectralTables();
  void prepareEffects();

  // Events at frame `frame` (see above). Frames given out of order are taken in
  // the order given: an event for an earlier frame than one given before it acts
  // with that one. An event for an absent slot or slot outside 0..15 is ignored.
  // Returns false, dropping the event, when kEventCapacity events wait already.
  bool noteOn(int32_t slot, uint8_t note, uint8_t velocity, int64_t frame);
  bool noteOff(int32_t slot, uint8_t note, int64_t frame);
  // Parameter `index` (0..258) of the slot's instrument, set from a preset-table
  // byte as the preset table sets it (position = byte x 0.01); other indices are
  // ignored.
  bool setParameter(int32_t slot, int32_t index, uint8_t byte, int64_t frame);

  // The next `frames` frames (any count >= 0) of the mix: the float mix before
  // conversion into left[] and right[], the device's 16-bit conversion into pcm[]
  // (interleaved, left first, 2 x frames values). Any output may be null.
  void render(int32_t frames, float* left, float* right, int16_t* pcm);
  // Frames rendered so far: the frame the next render starts at.
  int64_t framePosition() const { return position_; }
  // The device's level of the last request mixed (sum of |left| + |right| x 0.02).
  float outputLevel() const { return level_; }

  // NoteTarget: deliver now, for the sequencer, which times its deliveries by the
  // device's frame count and has the device mix these instruments itself.
  void deliverNoteOn(int32_t slot, uint8_t note, uint8_t velocity) override;
  void deliverNoteOff(int32_t slot, uint8_t note) override;

  // The instrument of a slot; null for an absent slot.
  Instrument* instrument(int32_t slot) const;

 private:
  enum class EventKind : uint8_t { NoteOn, NoteOff, Parameter };
  struct Event {
    int64_t frame;
    EventKind kind;
    uint8_t slot;
    uint8_t note;   // or the preset byte
    uint8_t velocity;
    uint16_t index;
  };

  bool queue(const Event& event);
  void apply(const Event& event);
  void renderRequest();

  Instrument* instruments_[kSlotCount] = {};
  float mixLeft_[kRequestFrames] = {};
  float mixRight_[kRequestFrames] = {};
  int16_t pcm_[2 * kRequestFrames] = {};
  int32_t used_ = kRequestFrames;  // frames of the current request handed out
  int64_t position_ = 0;
  float level_ = 0.0f;
  Event events_[kEventCapacity];
  int32_t eventHead_ = 0;
  int32_t eventCount_ = 0;
  int64_t lastEventFrame_ = 0;
};
