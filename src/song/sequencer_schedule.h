// The sequencer thread's deliveries worked out on a count of frames instead of a
// device: the same merge, countdown, clock rule and passes as Sequencer::sequencerMain,
// with every block the device renders taken as 100 frames written. A delivery's frame
// is the device's frame count when the thread hands the event on; the event acts from
// the block that starts there. For playing the song without the thread and its
// device: the browser steps it block by block, songrender's threaded render and the
// tests take all the deliveries up to some frame at once.
#pragma once
#include <cstdint>

#include "song/decoded_song.h"

class Sequencer;

class SequencerSchedule {
 public:
  static constexpr int64_t kBlockFrames = 100;

  struct Delivery {
    int64_t frame;
    int32_t slot;     // the event's track, the slot it goes to
    NoteEvent event;  // any status: the thread hands on note-ons and note-offs only
  };

  // Steps `sequencer`'s decoded song from where it stands (restartSong rewinds it), as
  // startSequencer starts the thread. `passes`: how many passes the song plays; 0: as
  // many as the sequencer's looping flag gives, read at the start of every pass.
  explicit SequencerSchedule(Sequencer& sequencer, uint64_t passes = 0);

  // Takes the next delivery if the thread makes it by the time the device has written
  // `frame` frames; false if it comes later (it stays the next) or never.
  bool next(int64_t frame, Delivery& delivery);

  uint64_t pass() const { return pass_; }  // passes begun (1 during the first)
  // The last pass has ended: nothing more is delivered and the output ends at frames().
  // (A pass that took no time delivers nothing more either, but blocks go on.)
  bool finished() const { return finished_; }
  int64_t frames() const { return frames_; }  // the frames written so far

 private:
  void beginPass();

  Sequencer& sequencer_;
  uint64_t passes_;
  int64_t frames_ = 0;
  uint64_t clock_ = 0;
  uint64_t pass_ = 0;
  bool inPass_ = false;
  bool loopAgain_ = false;
  bool fromTheStart_ = false;
  bool renderedInPass_ = false;
  bool pending_ = false;  // an event taken from its track, waiting for its time
  Delivery pendingDelivery_{};
  uint64_t due_ = 0;         // the clock at which the pending event is delivered
  bool blocksOnly_ = false;  // a pass that took no time: blocks go on, events no more
  bool finished_ = false;
};

// The frames the sequencer renders in the first `passes` passes of its song (the
// frame count at the last delivery of the last of them). Rewinds the song before and
// after.
int64_t framesOfPasses(Sequencer& sequencer, uint64_t passes);
