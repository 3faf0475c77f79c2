// The sequencer's loop taken apart into single blocks: each call delivers the events
// that are due, exactly where the sequencer thread would, then renders one device
// block. The browser's audio callback drives it a quantum at a time, without a thread.
#pragma once
#include <cstdint>

#include "app/song_player.h"
#include "song/decoded_song.h"

class BlockSequencer {
 public:
  explicit BlockSequencer(SongPlayer& player) : player_(player) {}

  // Delivers the due events and renders the next device block. Returns false, and
  // renders nothing, once a pass has ended with looping off (the thread would have
  // ended there).
  bool renderNextBlock();

  // Passes begun so far (1 during the first).
  uint32_t pass() const { return pass_; }
  bool finished() const { return finished_; }

 private:
  void beginPass();
  // Moves on until a block must be rendered; false when the song is over for good.
  bool deliverDueEvents();

  SongPlayer& player_;
  uint64_t clock_ = 0;
  bool inPass_ = false;
  bool loopAgain_ = false;
  bool fromTheStart_ = false;
  bool renderedInPass_ = false;
  bool pending_ = false;  // an event taken from its track, waiting for its time
  int32_t pendingTrack_ = 0;
  NoteEvent pendingEvent_{};
  uint64_t target_ = 0;
  bool blocksOnly_ = false;  // a pass that took no time: blocks render, events no more
  bool finished_ = false;
  uint32_t pass_ = 0;
};
