// libFuzzer target: a song image from outside goes through validateSongImage, and
// an image it accepts is decoded and walked event by event as the sequencer walks
// it (without rendering). Any out-of-bounds read, leak or undefined behaviour on
// the way is a fault of the loader.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/offline/offline_platform.h"
#include "song/decoded_song.h"
#include "song/sequencer.h"

namespace {

Sequencer& sequencer() {
  static Sequencer* instance = new Sequencer(offlinePlatform());  // kept for the process
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (!validateSongImage(data, size).empty()) return 0;
  // An exact copy, so that a read past the image's end is caught.
  const std::vector<uint8_t> image(data, data + size);
  Sequencer& p = sequencer();
  p.decodeSong(image.data());

  // One pass as the sequencer makes it: every event once, in time order.
  uint64_t events = 0;
  for (int t = 0; t < p.trackCount; ++t) events += p.song->tracks[t].eventCount;
  for (uint64_t delivered = 0; delivered <= events; ++delivered) {
    const Sequencer::NextEvent next = p.selectNextEvent();
    if (next.track < 0) break;
    p.advanceOtherTracks(next.track, next.delta);
    Track& track = p.song->tracks[next.track];
    const NoteEvent event = track.events[track.nextIndex++];
    if (event.note > 127) __builtin_trap();  // notes are 7-bit
    p.songPosition += 5;
    if (p.songPosition >= p.songLength) break;
  }
  p.restartSong();
  return 0;
}
