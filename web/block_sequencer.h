// The sequencer's loop without a thread: where the sequencer thread renders a device
// block until an event is due and then delivers it, this walks the same steps and
// clock on a count of frames, and the caller renders the blocks: before each 100-frame
// block it asks for the events due at that frame count, which are delivered to the
// engine at once, as the thread delivers them between two blocks. The song loops as in
// the player.
#pragma once
#include <cstdint>

#include "app/song_player.h"
#include "song/decoded_song.h"

class NoteTarget;

// Called for every event given to the engine (velocity 0: a note-off).
using NoteListener = void (*)(void* data, int32_t track, int32_t note, int32_t velocity);

class BlockSequencer {
 public:
  BlockSequencer(SongPlayer& player, NoteTarget& target) : player_(player), target_(target) {}

  // Delivers the events the thread delivers when the device has written `frame`
  // frames; called before every block, with the frames rendered so far (a multiple of
  // 100, never going back). Once a pass has ended with looping off, nothing more is
  // delivered and endFrame() tells where the player's output ends.
  void deliverAt(int64_t frame);

  uint32_t pass() const { return pass_; }  // passes begun (1 during the first)
  bool finished() const { return finished_; }
  int64_t endFrame() const { return frames_; }  // meaningful once finished

  NoteListener listener = nullptr;
  void* listenerData = nullptr;

 private:
  void beginPass();

  SongPlayer& player_;
  NoteTarget& target_;
  int64_t frames_ = 0;  // frames the device has written when the thread gets here
  uint64_t clock_ = 0;
  bool inPass_ = false;
  bool loopAgain_ = false;
  bool fromTheStart_ = false;
  bool renderedInPass_ = false;
  bool pending_ = false;  // an event taken from its track, waiting for its time
  int32_t pendingTrack_ = 0;
  NoteEvent pendingEvent_{};
  uint64_t due_ = 0;  // the clock at which the pending event is delivered
  bool blocksOnly_ = false;  // a pass that took no time: blocks go on, events no more
  bool finished_ = false;
  uint32_t pass_ = 0;
};
