/*
 * Replays the sequencer thread's event loop against a frame count that the caller supplies.
 * deliverAt takes the next event from the song player and works out the clock at which it is due.
 * It then advances a simulated frame count one device block at a time until that clock or the
 * caller's frame is reached, and gives the event to the note target and the listener. A pending
 * event carries over to later calls. At the end of each pass the song restarts if looping is on;
 * otherwise the sequencer is marked finished.
 */
#include "web/block_sequencer.h"

#include "app/engine.h"
#include "song/note_target.h"
#include "song/sequencer_clock.h"

using sequencer_clock::clockFromFrames;
using sequencer_clock::kTickClockUnits;

namespace {
constexpr int64_t kBlockFrames = Engine::kRequestFrames;  // the device's block
}

void BlockSequencer::beginPass() {
  inPass_ = true;
  loopAgain_ = player_.loopEnabled;
  fromTheStart_ = player_.songPosition == 0;
  renderedInPass_ = false;
  ++pass_;
}

void BlockSequencer::deliverAt(int64_t frame) {
  for (;;) {
    if (blocksOnly_ || finished_) return;
    if (!inPass_) beginPass();
    if (!pending_) {
      if (player_.songEnded) {  // the end of a pass
        inPass_ = false;
        if (!loopAgain_) {
          finished_ = true;
          return;
        }
        player_.restartSong();
        // A pass that began at position 0 and rendered no block took no time, so looping it again
        // would spin here forever; from then on only blocks go on.
        if (fromTheStart_ && !renderedInPass_) blocksOnly_ = true;
        continue;
      }
      const SongPlayer::NextEvent next = player_.selectNextEvent();
      if (next.track < 0) {
        player_.songEnded = true;
        continue;
      }
      player_.advanceOtherTracks(next.track, next.delta);
      Track& track = player_.song->tracks[next.track];
      pendingTrack_ = next.track;
      pendingEvent_ = track.events[track.nextIndex++];
      due_ = clock_ + kTickClockUnits * next.delta;
      pending_ = true;
    }
    // The blocks the thread renders before the event is due.
    while (clock_ < due_) {
      // The caller's frame is reached before the event is due, so it stays pending for a later
      // call.
      if (frames_ >= frame) return;
      frames_ += kBlockFrames;
      renderedInPass_ = true;
      clock_ = clockFromFrames(frames_);
    }

    pending_ = false;
    const auto slot = static_cast<int32_t>(pendingTrack_);
    if (pendingEvent_.status == kStatusNoteOn) {
      target_.deliverNoteOn(slot, pendingEvent_.note, pendingEvent_.velocity);
      if (listener != nullptr) listener(listenerData, slot, pendingEvent_.note, pendingEvent_.velocity);
    } else if (pendingEvent_.status == kStatusNoteOff) {
      target_.deliverNoteOff(slot, pendingEvent_.note);
      if (listener != nullptr) listener(listenerData, slot, pendingEvent_.note, 0);
    }
    player_.songPosition += 5;
    if (player_.songPosition >= player_.songLength) player_.songEnded = true;
  }
}
