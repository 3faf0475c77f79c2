/*
 * Turns a song image back into song text, but only when compiling that text would rebuild exactly
 * the same events. Each track's events are paired into notes, compiledEvents rebuilds the events
 * those notes compile to, and any mismatch, unpaired note or other event kind refuses with a
 * reason. Accepted notes are written as one bar of one-tick steps: a pattern per used track, its
 * notes split into voices, and one section playing every pattern.
 */
#include "song_text.h"

#include <algorithm>
#include <deque>
#include <map>
#include <tuple>
#include <vector>

namespace {

struct TextNote {
  uint64_t start;
  uint64_t length;
  uint8_t pitch;
  uint8_t velocity;
};

// The events the compiler makes of a track's notes: sorted by time, offs before
// ons, then by note order; a velocity-127 note-on as the flag.
std::vector<SongEvent> compiledEvents(const std::vector<TextNote>& notes) {
  // Key is (time, rank, note index): rank 0 puts note-offs before note-ons at the same tick.
  // Example: a note at 0 lasting 4 and one at 4 lasting 2 give on, off, on, off with deltas 0, 4,
  // 0, 2.
  std::vector<std::tuple<uint64_t, int, std::size_t, SongEvent>> keyed;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    const TextNote& n = notes[i];
    keyed.emplace_back(n.start, 1, i, plainEvent(0, kStatusNoteOn, n.pitch, n.velocity));
    keyed.emplace_back(n.start + n.length, 0, i, plainEvent(0, kStatusNoteOff, n.pitch, 0));
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return std::tie(std::get<0>(a), std::get<1>(a), std::get<2>(a)) <
           std::tie(std::get<0>(b), std::get<1>(b), std::get<2>(b));
  });
  std::vector<SongEvent> events;
  uint64_t time = 0;
  for (auto& [t, rank, order, event] : keyed) {
    event.delta = static_cast<uint16_t>(std::min<uint64_t>(t - time, 0xFFFF));
    time = t;
    events.push_back(event);
  }
  return events;
}

}  // namespace

std::string formatSongText(const SongData& song, std::string& text) {
  std::vector<TextNote> notes[kTrackCount];
  uint64_t end = 0;
  uint64_t events = 0;
  std::string bytesLines;
  for (int t = 0; t < kTrackCount; ++t) {
    const std::string where = "track " + std::to_string(t) + ": ";
    // Pitch to the indices of its sounding notes; a note-off ends the earliest, so repeated
    // note-ons of one pitch pair first in, first out.
    std::map<uint8_t, std::deque<std::size_t>> sounding;
    uint64_t time = 0;
    for (const SongEvent& e : song.tracks[t]) {
      time += e.delta;
      if (e.status == kStatusNoteOn) {
        sounding[e.note].push_back(notes[t].size());
        notes[t].push_back({time, 0, e.note, e.velocity});
      } else if (e.status == kStatusNoteOff && !sounding[e.note].empty()) {
        TextNote& n = notes[t][sounding[e.note].front()];
        sounding[e.note].pop_front();
        n.length = time - n.start;
        // Such a note's off would be ordered before its on by compiledEvents, so it could never
        // match.
        if (n.length == 0) return where + "a note that ends where it begins cannot be written as song text";
      } else {
        return where + "an event that is not a note-on or the note-off of a sounding note (a silent bridge or "
                       "end mark?) cannot be written as song text; write the image (.bin)";
      }
    }
    for (const auto& entry : sounding)
      if (!entry.second.empty()) return where + "a note without a note-off cannot be written as song text";
    end = std::max(end, time);
    events += song.tracks[t].size();

    // The compiler gives the first velocity-127 note-ons a byte when the track's
    // expected size asks for it.
    std::vector<SongEvent> compiled = compiledEvents(notes[t]);
    // Recompiling and comparing event by event is what proves the text reproduces the image; the
    // size check keeps the indexed comparison in range.
    if (compiled.size() != song.tracks[t].size()) return where + "the notes do not pair up";
    std::size_t explicit127 = 0;
    for (const SongEvent& e : song.tracks[t])
      explicit127 += e.status == kStatusNoteOn && e.velocity == 127 && !e.velocityFlag;
    for (std::size_t m = 0, given = 0; m < compiled.size(); ++m) {
      SongEvent& got = compiled[m];
      // Only the earliest compiled 127 note-ons lose the flag, so if the image stores the byte on
      // later ones, the comparison below fails.
      if (got.status == kStatusNoteOn && got.velocity == 127 && given < explicit127) {
        got.velocityFlag = false;
        ++given;
      }
      if (!(got == song.tracks[t][m]))
        return where + "event " + std::to_string(m) +
               " cannot be written as song text (an overlapping note, a note-off velocity, a long delta code "
               "or an unusual order within a tick); write the image (.bin)";
    }
    if (explicit127 != 0) {
      // The track's size in the image: 2, plus per event 1 delta byte when below 128 and not a
      // long delta code (else 2), 2 more, and 1 when the velocity is not a flag; delta 200 with a
      // velocity byte adds 5.
      std::size_t bytes = 2;
      for (const SongEvent& e : song.tracks[t])
        bytes += (e.delta < 128 && !e.longDelta ? 1 : 2) + 2 + (e.velocityFlag ? 0 : 1);
      bytesLines += "expect track " + std::to_string(t) + " bytes " + std::to_string(bytes) + "\n";
    }
  }
  // Only exactly 5 per event over all tracks is accepted, for example 40 for 8 events.
  if (song.songLength != 5 * events)
    return "songLength " + std::to_string(song.songLength) + " is not 5 x the events; write the image (.bin)";

  text = "# Song text written by songtool: one tick per step, the whole song one bar.\n";
  // The meter is end + 1 steps so the last event's tick lies inside the single bar.
  text += "step 1\nmeter " + std::to_string(end + 1) + "\n\n";
  for (int t = 0; t < kTrackCount; ++t)
    if (!notes[t].empty()) text += "track " + std::to_string(t) + " t" + std::to_string(t) + "\n";
  for (int t = 0; t < kTrackCount; ++t) {
    if (notes[t].empty()) continue;
    // Voices: each takes notes with different starts, in time order.
    std::vector<std::vector<const TextNote*>> voices;
    std::vector<const TextNote*> ordered;
    for (const TextNote& n : notes[t]) ordered.push_back(&n);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const TextNote* a, const TextNote* b) { return a->start < b->start; });
    for (const TextNote* n : ordered) {
      bool placed = false;
      // First fit: a note joins the first voice whose last note started strictly earlier, so notes
      // sharing a start land in separate voices; starts 0, 0, 2 give voices {0, 2} and {0}.
      for (auto& voice : voices)
        if (voice.back()->start < n->start) {
          voice.push_back(n);
          placed = true;
          break;
        }
      if (!placed) voices.push_back({n});
    }
    text += "\npattern p" + std::to_string(t) + " bars 1\n";
    for (std::size_t v = 0; v < voices.size(); ++v) {
      if (v > 0) text += "  voice\n";
      uint64_t at = 0;
      std::string line = "  notes";
      for (std::size_t i = 0; i < voices[v].size(); ++i) {
        const TextNote* n = voices[v][i];
        if (n->start > at) line += " .:" + std::to_string(n->start - at);
        // The step runs to the next note's start in this voice, or 1 for the last, while the
        // length after '=' is the note's own; pitch 60 at 0, length 2, velocity 100, next start 4,
        // gives "60:4=2@100".
        const uint64_t next = i + 1 < voices[v].size() ? voices[v][i + 1]->start : n->start + 1;
        line += " " + std::to_string(n->pitch) + ":" + std::to_string(next - n->start) + "=" +
                std::to_string(n->length) + "@" + std::to_string(n->velocity);
        at = next;
        if (line.size() > 90) {
          text += line + "\n";
          line = "  notes";
        }
      }
      if (line != "  notes") text += line + "\n";
    }
    text += "end\n";
  }
  text += "\nsection song bars 1\n";
  for (int t = 0; t < kTrackCount; ++t)
    if (!notes[t].empty()) text += "  t" + std::to_string(t) + " p" + std::to_string(t) + "\n";
  text += "end\nform song\n";
  if (!bytesLines.empty()) text += "\n# velocity-127 note-ons stored with a byte, as the image has them\n" + bytesLines;
  return {};
}
