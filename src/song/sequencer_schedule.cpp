/*
 * Steps the sequencer's decoded song against a frame count instead of a device. next() takes the
 * earliest pending event through selectNextEvent and advanceOtherTracks, then counts 100-frame
 * blocks until the clock worked out from the frames reaches the event's due time. It moves the
 * songPosition, songEnded and track cursors that the Sequencer itself holds, and a pass ends when
 * songEnded is set.
 */
#include "song/sequencer_schedule.h"

#include <cstdint>
#include <limits>

#include "song/sequencer.h"
#include "song/sequencer_clock.h"

using sequencer_clock::clockFromFrames;
using sequencer_clock::kTickClockUnits;

SequencerSchedule::SequencerSchedule(Sequencer& sequencer, uint64_t passes)
    : sequencer_(sequencer), passes_(passes) {
  sequencer_.songEnded = false;
}

void SequencerSchedule::beginPass() {
  inPass_ = true;
  ++pass_;
  // With passes_ 0 the looping flag is read once per pass; with passes_ 3, passes 1 and 2 loop
  // again and pass 3 finishes.
  loopAgain_ = passes_ == 0 ? sequencer_.loopEnabled.load() : pass_ < passes_;
  fromTheStart_ = sequencer_.songPosition == 0;  // no event delivered since decoding or restart
  renderedInPass_ = false;
}

bool SequencerSchedule::next(int64_t frame, Delivery& delivery) {
  while (!pending_) {
    if (blocksOnly_ || finished_) return false;
    if (!inPass_) beginPass();
    if (sequencer_.songEnded) {  // the end of a pass
      inPass_ = false;
      if (!loopAgain_) {
        finished_ = true;
        return false;
      }
      sequencer_.restartSong();
      // A pass that began at position 0 and rendered no block took no time, so repeating it would
      // deliver events without frames advancing; events stop and only blocks go on.
      if (fromTheStart_ && !renderedInPass_) blocksOnly_ = true;
      continue;
    }
    const Sequencer::NextEvent next = sequencer_.selectNextEvent();
    if (next.track < 0) {  // every track is exhausted: the song is over
      sequencer_.songEnded = true;
      continue;
    }
    sequencer_.advanceOtherTracks(next.track, next.delta);
    Track& track = sequencer_.song->tracks[next.track];
    pendingDelivery_.slot = next.track;
    pendingDelivery_.event = track.events[track.nextIndex++];
    // A delta of 2 ticks puts the event 10 clock units after the current clock, about 440 frames.
    due_ = clock_ + kTickClockUnits * next.delta;
    pending_ = true;
  }
  // The blocks the thread renders before the event is due.
  while (clock_ < due_) {
    // Written as a subtraction so frame = INT64_MAX cannot overflow: with frames_ 200 and frame
    // 250, 200 > 150 stops, and the event stays pending.
    if (frames_ > frame - kBlockFrames) return false;
    frames_ += kBlockFrames;
    renderedInPass_ = true;
    clock_ = clockFromFrames(frames_);
  }
  pending_ = false;
  pendingDelivery_.frame = frames_;
  delivery = pendingDelivery_;
  // Each delivery adds 5, and reaching songLength ends the pass even if tracks still hold events.
  sequencer_.songPosition += 5;
  if (sequencer_.songPosition >= sequencer_.songLength) sequencer_.songEnded = true;
  return true;
}

int64_t framesOfPasses(Sequencer& sequencer, uint64_t passes) {
  if (passes == 0) return 0;
  sequencer.restartSong();
  SequencerSchedule schedule(sequencer, passes);
  SequencerSchedule::Delivery delivery;
  while (schedule.next(std::numeric_limits<int64_t>::max(), delivery)) {
  }
  sequencer.restartSong();
  return schedule.frames();
}
