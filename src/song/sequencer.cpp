// The sequencer thread: merges the 16 tracks in time order, renders device
// blocks until each event is due and hands the event to its track's slot.
#include "song/sequencer.h"

#include "audio/audio_device.h"
#include "song/note_target.h"
#include "song/sequencer_clock.h"

using sequencer_clock::clockFromFrames;
using sequencer_clock::kTickClockUnits;

void Sequencer::decodeSong(const uint8_t* image) {
  stopSequencer();
  trackCount = kTrackCount;
  releaseDecodedSong(song);
  song = decodeSongImage(image);
  songLength = song->songLength;
  songPosition = 0;
}

void Sequencer::startSequencer() {
  if (running || song == nullptr) return;
  // A thread that ended by itself at the end of a pass has not been joined yet.
  if (sequencerThread != nullptr) {
    platform.joinThread(sequencerThread);
    sequencerThread = nullptr;
  }
  stopRequested = false;
  songEnded = false;
  device->prime();
  device->start();
  // Set before the thread exists, so that a thread that ends at once leaves it false.
  running = true;
  sequencerThread = platform.createThread(&Sequencer::sequencerMain, static_cast<Sequencer*>(this));
  if (sequencerThread == nullptr) {
    device->stop();
    running = false;
  }
}

void Sequencer::stopSequencer() {
  if (!running) return;
  stopRequested = true;
  platform.joinThread(sequencerThread);
  sequencerThread = nullptr;
  device->stop();
  running = false;
}

Sequencer::NextEvent Sequencer::selectNextEvent() const {
  NextEvent next{-1, 0xFFFF};
  for (int32_t t = 0; t < trackCount; ++t) {
    const Track& track = song->tracks[t];
    if (track.nextIndex == track.eventCount) continue;
    const uint16_t delta = track.events[track.nextIndex].delta;
    if (delta < next.delta) next = {t, delta};
  }
  return next;
}

void Sequencer::advanceOtherTracks(int32_t chosen, uint16_t delta) {
  for (int32_t t = 0; t < trackCount; ++t) {
    Track& track = song->tracks[t];
    if (t == chosen || track.nextIndex == track.eventCount) continue;
    track.events[track.nextIndex].delta = static_cast<uint16_t>(track.events[track.nextIndex].delta - delta);
  }
}

void Sequencer::restartSong() {
  for (int32_t t = 0; t < trackCount; ++t) {
    Track& track = song->tracks[t];
    for (uint32_t m = 0; m < track.eventCount; ++m) track.events[m].delta = track.events[m].reloadDelta;
    track.nextIndex = 0;
  }
  songPosition = 0;
  songEnded = false;
}

namespace {

// One device block (or a 1 ms wait when the device is far enough ahead); returns
// the clock read from the device's frame count afterwards.
uint64_t renderAndReadClock(Sequencer& player) {
  player.device->renderBlock();
  if (player.observer != nullptr) player.observer(player.observerData, -1, 0, 0, player.device->outputLevel());
  return clockFromFrames(player.device->framesWritten());
}

}  // namespace

void Sequencer::sequencerMain(void* argument) {
  Sequencer& player = *static_cast<Sequencer*>(argument);
  // 64-bit clock and targets: exact for as long as the 64-bit frame counter runs.
  uint64_t clock = 0;
  bool loopAgain = true;

  while (!player.stopRequested && loopAgain) {
    loopAgain = player.loopEnabled;
    const bool fromTheStart = player.songPosition == 0;  // no event delivered since decoding or restart
    bool renderedInPass = false;

    while (!player.stopRequested && !player.songEnded) {
      const NextEvent next = player.selectNextEvent();
      if (next.track < 0) {  // every track is exhausted: the song is over
        player.songEnded = true;
        break;
      }
      player.advanceOtherTracks(next.track, next.delta);
      Track& track = player.song->tracks[next.track];
      const NoteEvent event = track.events[track.nextIndex++];

      const uint64_t target = clock + kTickClockUnits * next.delta;
      while (clock < target && !player.stopRequested) {
        clock = renderAndReadClock(player);
        renderedInPass = true;
      }

      if (event.status == kStatusNoteOn) {
        player.target->deliverNoteOn(next.track, event.note, event.velocity);
        if (player.observer != nullptr)
          player.observer(player.observerData, next.track, event.note, event.velocity, 0.0f);
      } else if (event.status == kStatusNoteOff) {
        player.target->deliverNoteOff(next.track, event.note);
      }

      player.songPosition += 5;
      if (player.songPosition >= player.songLength) player.songEnded = true;
    }

    if (player.stopRequested) break;
    if (loopAgain) {
      player.restartSong();
      // A whole pass that took no time would repeat without ever rendering:
      // deliver nothing more and keep the output running until the stop request.
      if (fromTheStart && !renderedInPass) {
        while (!player.stopRequested) clock = renderAndReadClock(player);
        break;
      }
    }
  }

  player.device->stop();
  player.running = false;
}
