#include "web/block_sequencer.h"

#include "audio/audio_device.h"
#include "song/sequencer_clock.h"
#include "synth/instrument.h"

using sequencer_clock::clockFromFrames;
using sequencer_clock::kTickClockUnits;

void BlockSequencer::beginPass() {
  inPass_ = true;
  loopAgain_ = player_.loopEnabled;
  fromTheStart_ = player_.songPosition == 0;
  renderedInPass_ = false;
  ++pass_;
}

bool BlockSequencer::deliverDueEvents() {
  for (;;) {
    if (blocksOnly_) return true;
    if (finished_) return false;
    if (!inPass_) beginPass();
    if (!pending_) {
      if (player_.songEnded) {
        inPass_ = false;
        if (!loopAgain_) {
          player_.device->stop();
          finished_ = true;
          return false;
        }
        player_.restartSong();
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
      target_ = clock_ + kTickClockUnits * next.delta;
      pending_ = true;
    }
    if (clock_ < target_) return true;

    pending_ = false;
    Instrument& instrument = *player_.instruments[pendingTrack_];
    if (pendingEvent_.status == kStatusNoteOn) {
      instrument.noteOn(pendingEvent_.note, pendingEvent_.velocity);
      if (player_.observer != nullptr)
        player_.observer(player_.observerData, pendingTrack_, pendingEvent_.note, pendingEvent_.velocity, 0.0f);
    } else if (pendingEvent_.status == kStatusNoteOff) {
      instrument.noteOff(pendingEvent_.note);
      if (player_.observer != nullptr) player_.observer(player_.observerData, pendingTrack_, pendingEvent_.note, 0, 0.0f);
    }
    player_.songPosition += 5;
    if (player_.songPosition >= player_.songLength) player_.songEnded = true;
  }
}

bool BlockSequencer::renderNextBlock() {
  if (!deliverDueEvents()) return false;
  player_.device->renderBlock();
  if (!blocksOnly_) renderedInPass_ = true;
  clock_ = clockFromFrames(player_.device->framesWritten());
  return true;
}
