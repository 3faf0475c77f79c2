/*
 * Builds a text table from a song image's song data. Each track gets one row with its event count,
 * its summed deltas and the note range of its note-on and note-off events. Totals follow, set
 * against songLength.
 */
#include "song/song_summary.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "song/song_data.h"

std::string songSummary(const uint8_t* image, std::size_t size) {
  const SongData song = readSongData(image, size);
  std::string out = "track  events  ticks  notes\n";
  char line[160];
  uint64_t totalEvents = 0;
  uint64_t longest = 0;
  for (int t = 0; t < kTrackCount; ++t) {
    uint64_t ticks = 0;
    // Both start outside 0..127, so a track with no note events keeps highest below 0 and prints a
    // dash.
    int lowest = 128;
    int highest = -1;
    for (const SongEvent& event : song.tracks[t]) {
      ticks += event.delta;
      if (event.status == kStatusNoteOn || event.status == kStatusNoteOff) {
        lowest = std::min<int>(lowest, event.note);
        highest = std::max<int>(highest, event.note);
      }
    }
    const std::size_t count = song.tracks[t].size();
    totalEvents += count;
    longest = std::max(longest, ticks);
    if (highest < 0)
      std::snprintf(line, sizeof line, "%5d  %6zu  %5" PRIu64 "  -\n", t, count, ticks);
    else
      std::snprintf(line, sizeof line, "%5d  %6zu  %5" PRIu64 "  %d..%d\n", t, count, ticks, lowest, highest);
    out += line;
  }
  std::snprintf(line, sizeof line, "songLength %" PRIu32 "\nevents %" PRIu64 " (x 5 = %" PRIu64 ")\n", song.songLength,
                totalEvents, totalEvents * 5);
  out += line;
  // Uses the longest track's ticks, at 220 frames per tick and 44100 per second: 201 ticks are
  // 44220 frames, printed as 1.00 s.
  std::snprintf(line, sizeof line, "ticks %" PRIu64 " (%" PRIu64 " frames, %.2f s nominal)\n", longest, longest * 220,
                static_cast<double>(longest) * 220.0 / 44100.0);
  out += line;
  return out;
}
