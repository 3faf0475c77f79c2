/*
 * Builds song data from a parsed MIDI file in three passes. The first pass walks every track and
 * turns note messages on mapped channels into Pending entries. It restores exported events from
 * their marks and pairs each note-off with the oldest open note-on of the same track and note. The
 * second pass gives each entry a song tick: either straight from the MIDI tick, when the file
 * still carries the export's grid, tempo and division, or by replaying the sequencer clock in
 * 100-frame blocks so each group of simultaneous events lands nearest its frame time. The third
 * pass adds silent fillers, sorts each track and writes the deltas.
 */
#include "midi_import.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "song/sequencer_clock.h"
#include "song_marks.h"
#include "synth/shared_tables.h"

namespace {

// The clock is replayed in blocks of 100 frames at 44100 frames per second; 500000 microseconds
// per quarter is the tempo until a tempo event sets another.
constexpr uint64_t kBlockFrames = 100;
constexpr double kFramesPerSecond = 44100.0;
constexpr uint32_t kDefaultTempo = 500000;
constexpr double kLongestPiece = 10 * 3600.0;  // seconds

// One song event in the making.
struct Pending {
  uint64_t midiTick = 0;
  uint64_t order = 0;  // file order (track after track)
  int track = 0;
  // Index into importMidi's events vector; -1 for note-ons, other events and note-offs with no
  // open note-on.
  int64_t onIndex = -1;  // a note-off: its note-on, if any
  bool isOn = false;
  bool isOff = false;
  SongEvent event;
  uint64_t songTick = 0;
  // Order within one tick of a track: offs of notes begun earlier, then note-ons
  // and other events, then offs of notes begun at the same tick.
  int rank = 1;
};

// Maps MIDI ticks to audio frames using every tempo event of every track, piecewise linearly
// between changes.
class TempoMap {
 public:
  explicit TempoMap(const MidiFile& file) : ticksPerQuarter(file.ticksPerQuarter) {
    std::vector<std::pair<uint64_t, uint32_t>> found;
    for (const MidiTrack& track : file.tracks)
      for (const MidiEvent& e : track.events)
        if (e.status == 0xFF && e.metaType == kMetaTempo && e.data.size() == 3) {
          const uint32_t tempo = static_cast<uint32_t>(e.data[0]) << 16 | e.data[1] << 8 | e.data[2];
          found.emplace_back(e.tick, tempo);
        }
    // Stable sorting keeps file order among tempo events at one tick, so the later one replaces
    // the earlier below; one at tick 0 replaces the default.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    changes.emplace_back(0, kDefaultTempo);
    for (const auto& change : found) {
      if (change.first == changes.back().first)
        changes.back().second = change.second;  // the later one at the same tick wins
      else
        changes.push_back(change);
    }
    framesAt.push_back(0.0);
    // framesAt[i] is the frame count at changes[i]; each entry builds on the one before, so the
    // entries must be filled in order.
    for (std::size_t i = 1; i < changes.size(); ++i) framesAt.push_back(framesBetween(i - 1, changes[i].first));
    for (const auto& change : changes) tempos.push_back(change.second);
  }

  // Steps back to the last change at or before tick; changes[0] sits at tick 0, so the walk stops
  // there. At 480 ticks per quarter and tempo 500000, tick 480 gives 480 × 500000 × 44100 / (480 ×
  // 10^6) = 22050 frames.
  double frames(uint64_t tick) const {
    std::size_t i = changes.size() - 1;
    while (changes[i].first > tick) --i;
    return framesBetween(i, tick);
  }

  std::vector<uint32_t> tempos;  // every tempo in effect (the default first, if nothing replaced it at 0)

 private:
  double framesBetween(std::size_t i, uint64_t tick) const {
    const double base = i == 0 ? 0.0 : framesAt[i];
    return base + static_cast<double>(tick - changes[i].first) * changes[i].second * kFramesPerSecond /
                      (static_cast<double>(ticksPerQuarter) * 1e6);
  }

  double ticksPerQuarter;
  std::vector<std::pair<uint64_t, uint32_t>> changes;
  std::vector<double> framesAt;
};

// The sequencer's clock as it stands after a delivery.
struct ClockState {
  uint64_t clock = 0;
  uint64_t blocks = 0;
  uint64_t tick = 0;
};

// Blocks rendered when the next event waits `gap` ticks: the sequencer renders
// until its clock reaches the target counted from its clock at the last delivery.
uint64_t blocksAfter(const ClockState& state, uint64_t gap) {
  // A gap of 0 adds no clock and so renders no block. Otherwise the search starts from a low
  // estimate, at least one block past the last delivery, and counts up until the clock of the
  // blocks reaches the target.
  const uint64_t target = state.clock + sequencer_clock::kTickClockUnits * gap;
  if (target <= state.clock) return state.blocks;
  const uint64_t estimate = static_cast<uint64_t>(static_cast<double>(target) * 0.44);
  uint64_t blocks = std::max(state.blocks + 1, estimate > 3 ? estimate - 3 : 0);
  while (sequencer_clock::clockFromFrames(static_cast<int64_t>(blocks * kBlockFrames)) < target) ++blocks;
  return blocks;
}

// The clock is taken at the end of the last whole block, which can lie past the target, so the
// overshoot carries into the next gap.
void advance(ClockState& state, uint64_t gap) {
  state.blocks = blocksAfter(state, gap);
  state.clock = sequencer_clock::clockFromFrames(static_cast<int64_t>(state.blocks * kBlockFrames));
  state.tick += gap;
}

// The gap (at least `least`) whose delivery lands nearest the frame time, ties to
// the earlier; long gaps are walked in steps of the largest delta, each a bridge.
uint64_t placeAt(ClockState& state, double frames, uint64_t least, std::vector<uint64_t>& bridges,
                 int64_t& error) {
  for (;;) {
    // frames / 44.0 puts the frame time in the clock's units as this code counts them, and wanted
    // is the remaining gap in ticks. The search tries the eight gaps starting three below wanted,
    // or starting at least if that is higher.
    const double wanted = (frames / 44.0 - static_cast<double>(state.clock)) / sequencer_clock::kTickClockUnits;
    const uint64_t estimate = wanted > 3.0 ? static_cast<uint64_t>(wanted) - 3 : 0;
    uint64_t best = 0;
    double bestError = -1.0;
    for (uint64_t gap = std::max(estimate, least); gap <= std::max(estimate, least) + 7; ++gap) {
      const double miss = std::fabs(static_cast<double>(blocksAfter(state, gap) * kBlockFrames) - frames);
      if (bestError < 0.0 || miss < bestError) {
        bestError = miss;
        best = gap;
      }
    }
    // A gap too long for one delta advances by kMaxDelta, records that tick as a bridge and
    // searches again from the new clock; least is met once any step has been taken.
    if (best > kMaxDelta) {
      advance(state, kMaxDelta);
      bridges.push_back(state.tick);
      least = 0;
      continue;
    }
    advance(state, best);
    // A positive error means the delivery falls after the wanted frame; a negative one means it
    // falls before.
    error = static_cast<int64_t>(std::llround(static_cast<double>(state.blocks * kBlockFrames) - frames));
    return state.tick;
  }
}

SongEvent fillerEvent() {
  SongEvent filler;
  filler.status = 0;  // delivered, plays nothing
  return filler;
}

}  // namespace

// Resets song and report before filling them; returns an empty string or a one-line reason why the
// piece cannot become a song image.
std::string importMidi(const MidiFile& file, const ImportOptions& options, SongData& song, ImportReport& report) {
  report = ImportReport{};
  song = SongData{};
  std::vector<Pending> events;
  // Each key holds a FIFO, so a repeated note's first note-off ends its first note-on.
  std::map<std::pair<int, int>, std::deque<std::size_t>> sounding;  // (track, note) -> note-ons not yet ended
  bool haveGrid = false;
  song_marks::Grid grid;
  uint64_t order = 0;
  uint64_t endTick = 0;

  for (const MidiTrack& track : file.tracks) {
    endTick = std::max(endTick, track.endTick);
    bool haveMark = false;
    song_marks::EventMark mark;
    uint64_t markTick = 0;
    for (const MidiEvent& e : track.events) {
      ++order;
      if (e.status == 0xFF) {
        if (e.metaType != kMetaSequencerSpecific) continue;
        song_marks::EventMark found;
        // A grid mark counts only at tick 0; a later one from another track replaces it.
        if (e.tick == 0 && song_marks::parseGrid(e.data, grid)) {
          haveGrid = true;
        } else if (song_marks::parseEvent(e.data, found)) {
          // A replacing mark that no note has taken yet becomes stale once another mark arrives.
          if (haveMark) ++report.staleMarks;
          haveMark = (found.flags & song_marks::kReplacesNext) != 0;
          mark = found;
          markTick = e.tick;
          // Such a mark is the event itself. Its track number is looked up as a channel, matching
          // export's channel = track.
          if (!haveMark && options.channelTrack[found.track] >= 0) {  // an event with no MIDI form
            Pending p;
            p.midiTick = e.tick;
            p.order = order;
            p.track = options.channelTrack[found.track];
            p.event = {0, found.status, found.note, found.velocity, (found.flags & song_marks::kLongDelta) != 0,
                       (found.flags & song_marks::kVelocityFlag) != 0};
            events.push_back(p);
          }
        }
        continue;
      }
      if (e.status == 0xF0 || e.status == 0xF7) {
        ++report.systemExclusive;
        continue;
      }
      const int kind = e.status & 0xF0;
      const int channel = e.status & 0x0F;
      // A mark applies only to the next channel message of the same track; any channel message
      // clears it.
      const bool usesMark = haveMark;
      haveMark = false;
      if (kind == 0xA0 || kind == 0xD0) {
        ++report.pressure;
      } else if (kind == 0xB0) {
        ++report.controllers;
      } else if (kind == 0xC0) {
        ++report.programs;
      } else if (kind == 0xE0) {
        ++report.pitchBends;
      }
      if (kind != 0x80 && kind != 0x90) {
        if (usesMark) ++report.staleMarks;
        continue;
      }
      // A note-on with velocity 0 counts as a note-off.
      const bool on = kind == 0x90 && e.data2 > 0;
      const int songTrack = options.channelTrack[channel];
      if (songTrack < 0) {
        report.unmappedNotes += on;
        continue;
      }
      // The mark is used only when both tick and note match the message; otherwise it is stale and
      // the message imports as a plain note.
      const bool marked = usesMark && markTick == e.tick && mark.note == e.data1;
      if (e.data1 >= kNoteCount && !marked) {  // an exported image's own events stay as they are
        report.highNotes += on;
        continue;
      }
      Pending p;
      p.midiTick = e.tick;
      p.order = order;
      p.track = songTrack;
      if (marked) {
        p.event = {0, mark.status, mark.note, mark.velocity, (mark.flags & song_marks::kLongDelta) != 0,
                   (mark.flags & song_marks::kVelocityFlag) != 0};
      } else {
        if (usesMark) ++report.staleMarks;
        // A note-off keeps its release velocity; a note-on with velocity 0 imports with velocity
        // 0.
        p.event = plainEvent(0, on ? kStatusNoteOn : kStatusNoteOff, e.data1, on || kind == 0x80 ? e.data2 : 0);
      }
      p.isOn = p.event.status == kStatusNoteOn;
      p.isOff = p.event.status == kStatusNoteOff;
      auto& queue = sounding[{songTrack, p.event.note}];
      if (p.isOn) {
        queue.push_back(events.size());
        ++report.notes;
      } else if (p.isOff && !queue.empty()) {
        p.onIndex = static_cast<int64_t>(queue.front());
        queue.pop_front();
      }
      events.push_back(p);
    }
    if (haveMark) ++report.staleMarks;
  }
  for (const auto& entry : sounding) report.unendedNotes += entry.second.size();

  // Timing.
  const TempoMap tempo(file);
  // The grid's ticks are trusted only when the division and every tempo in effect equal what
  // export writes.
  const bool exactTempo = file.ticksPerQuarter == song_marks::kTicksPerQuarter &&
                          std::all_of(tempo.tempos.begin(), tempo.tempos.end(),
                                      [](uint32_t t) { return t == song_marks::kTempo; });
  report.keptTicks = haveGrid && exactTempo && !options.clockTiming;
  report.gridIgnored = haveGrid && !exactTempo;
  std::vector<uint64_t> bridges;
  uint64_t endSongTick = 0;
  uint64_t lastMidiTick = endTick;
  for (const Pending& p : events) lastMidiTick = std::max(lastMidiTick, p.midiTick);
  // Kept ticks count 44 frames per MIDI tick; the negated test also refuses a NaN length.
  const double length = report.keptTicks ? static_cast<double>(lastMidiTick) * 44.0 : tempo.frames(lastMidiTick);
  if (!(length <= kLongestPiece * kFramesPerSecond))
    return "the piece lasts " + std::to_string(static_cast<uint64_t>(std::min(length / kFramesPerSecond, 1e15))) +
           " seconds; a song image plays at most " + std::to_string(static_cast<int>(kLongestPiece / 3600)) + " hours";
  if (report.keptTicks) {
    for (Pending& p : events) {
      // Rounds to the nearest song tick: with five MIDI ticks to one, 7 becomes (7 + 2) / 5 = 1
      // and 8 becomes 2; offGrid counts the events that moved.
      p.songTick = (p.midiTick + 2) / song_marks::kMidiTicksPerSongTick;
      report.offGrid += p.midiTick % song_marks::kMidiTicksPerSongTick != 0;
    }
    endSongTick = (endTick + 2) / song_marks::kMidiTicksPerSongTick;
  } else {
    std::vector<std::size_t> byTime(events.size());
    for (std::size_t i = 0; i < byTime.size(); ++i) byTime[i] = i;
    std::stable_sort(byTime.begin(), byTime.end(),
                     [&](std::size_t a, std::size_t b) { return events[a].midiTick < events[b].midiTick; });
    ClockState state;
    bool first = true;
    for (std::size_t i = 0; i < byTime.size();) {
      std::size_t j = i;
      const uint64_t tick = events[byTime[i]].midiTick;
      // A note that ends at a later MIDI time than it begins must not end at the
      // tick it begins (it would never sound).
      uint64_t least = 0;
      // All events at one MIDI tick form a group and share one song tick.
      for (; j < byTime.size() && events[byTime[j]].midiTick == tick; ++j) {
        const Pending& p = events[byTime[j]];
        // least becomes 1 when a note-off's note-on came at an earlier MIDI tick but landed on the
        // song tick the clock now stands at, so the note lasts at least one tick.
        if (!first && p.onIndex >= 0 && events[p.onIndex].midiTick < tick && events[p.onIndex].songTick == state.tick)
          least = 1;
      }
      int64_t error = 0;
      const uint64_t at = placeAt(state, tempo.frames(tick), least, bridges, error);
      report.earliest = first ? error : std::min(report.earliest, error);
      report.latest = first ? error : std::max(report.latest, error);
      first = false;
      for (std::size_t k = i; k < j; ++k) events[byTime[k]].songTick = at;
      i = j;
    }
    // An end of track later than the last event is placed too, continuing the same clock.
    if (!events.empty() && tempo.frames(endTick) > tempo.frames(events[byTime.back()].midiTick)) {
      int64_t unused = 0;
      endSongTick = placeAt(state, tempo.frames(endTick), 0, bridges, unused);
    }
  }

  // Order within a tick, fillers for the loop's end and for long gaps.
  uint64_t lastTick = 0;
  for (Pending& p : events) {
    // Kept ticks keep the file's order; otherwise a note ending where another begins ends first.
    if (!report.keptTicks && p.isOff) p.rank = p.onIndex >= 0 && events[p.onIndex].songTick == p.songTick ? 2 : 0;
    lastTick = std::max(lastTick, p.songTick);
  }
  const auto addFiller = [&](uint64_t tick, int track) {
    Pending p;
    p.songTick = tick;
    p.track = track;
    p.order = ++order;
    p.event = fillerEvent();
    events.push_back(p);
    ++report.fillers;
  };
  // The end filler goes on the track of the last entry, in list order, at the final event tick.
  if (!events.empty() && endSongTick > lastTick) {
    int track = 0;
    for (const Pending& p : events)
      if (p.songTick == lastTick) track = p.track;
    addFiller(endSongTick, track);
  }
  // Deliveries (event ticks) no further apart than a delta holds: a bridge gets a
  // filler on the track of the first event after it.
  std::vector<uint64_t> ticks;
  for (const Pending& p : events) ticks.push_back(p.songTick);
  std::sort(ticks.begin(), ticks.end());
  ticks.erase(std::unique(ticks.begin(), ticks.end()), ticks.end());
  uint64_t previous = 0;
  for (const uint64_t tick : ticks) {
    // Deliveries across all tracks must come at most kMaxDelta apart; each overlong gap gets
    // bridge ticks every kMaxDelta from the earlier delivery.
    while (tick - previous > kMaxDelta) {
      previous += kMaxDelta;
      bridges.push_back(previous);
    }
    previous = tick;
  }
  std::vector<std::pair<uint64_t, int>> byTick;  // (tick, track), the lowest track first at a tick
  for (const Pending& p : events) byTick.emplace_back(p.songTick, p.track);
  std::sort(byTick.begin(), byTick.end());
  for (const uint64_t bridge : bridges) {
    // (bridge, kTrackCount) sorts after every entry at the bridge tick, so next is the first entry
    // strictly later; a bridge after the last entry gets no filler.
    const auto next = std::upper_bound(byTick.begin(), byTick.end(), std::make_pair(bridge, kTrackCount));
    if (next != byTick.end()) addFiller(bridge, next->second);
  }
  ticks.clear();
  for (const Pending& p : events) ticks.push_back(p.songTick);
  std::sort(ticks.begin(), ticks.end());
  ticks.erase(std::unique(ticks.begin(), ticks.end()), ticks.end());

  std::vector<const Pending*> perTrack[kTrackCount];
  for (const Pending& p : events) perTrack[p.track].push_back(&p);
  for (int t = 0; t < kTrackCount; ++t) {
    auto& list = perTrack[t];
    // Within a track, entries sort by song tick, then rank, then file order; fillers carry the
    // highest order numbers.
    std::stable_sort(list.begin(), list.end(), [](const Pending* a, const Pending* b) {
      if (a->songTick != b->songTick) return a->songTick < b->songTick;
      if (a->rank != b->rank) return a->rank < b->rank;
      return a->order < b->order;
    });
    uint64_t at = 0;
    for (const Pending* p : list) {
      while (p->songTick - at > kMaxDelta) {  // a silent event at the latest delivery within reach
        // ticks holds every delivery tick, fillers included, so this filler adds no new one; the
        // step is the last tick no more than kMaxDelta past at.
        const uint64_t bridge = *(std::upper_bound(ticks.begin(), ticks.end(), at + kMaxDelta) - 1);
        SongEvent filler = fillerEvent();
        filler.delta = static_cast<uint16_t>(bridge - at);
        song.tracks[t].push_back(filler);
        ++report.fillers;
        at = bridge;
      }
      SongEvent event = p->event;
      event.delta = static_cast<uint16_t>(p->songTick - at);
      if (event.delta >= 128) event.longDelta = false;
      song.tracks[t].push_back(event);
      at = p->songTick;
    }
    report.tracksUsed += !song.tracks[t].empty();
  }

  report.events = songEventCount(song);
  if (report.events > kMaxSongEvents)
    return "the piece has " + std::to_string(report.events) + " events; a song image holds at most " +
           std::to_string(kMaxSongEvents);
  // Without a usable grid the loop length is five per event; a kept grid's songLength is used only
  // when the event count still matches the export's.
  song.songLength = static_cast<uint32_t>(report.events * 5);
  if (report.keptTicks && grid.events == report.events) song.songLength = grid.songLength;
  return {};
}

std::string describeImport(const ImportReport& r) {
  std::string out = std::to_string(r.notes) + " notes, " + std::to_string(r.events) + " events on " +
                    std::to_string(r.tracksUsed) + " tracks";
  if (r.fillers != 0) out += " (" + std::to_string(r.fillers) + " silent events bridge long gaps or mark the end)";
  out += "\n";
  if (r.keptTicks) {
    out += "timing: the file's own song ticks kept";
    if (r.offGrid != 0) out += "; " + std::to_string(r.offGrid) + " events moved onto the tick grid";
    out += "\n";
  } else if (r.events != 0) {
    if (r.gridIgnored) out += "timing: the file's tempo or division changed since export; ticks from the clock\n";
    out += "timing: each event delivered " + std::to_string(r.earliest) + " to " + std::to_string(r.latest) +
           " frames from its MIDI time (100-frame blocks)\n";
  }
  std::string lost;
  const auto add = [&](uint64_t count, const char* what) {
    if (count != 0) lost += (lost.empty() ? "" : ", ") + std::to_string(count) + " " + what;
  };
  add(r.highNotes, "notes above 119 (dropped)");
  add(r.unmappedNotes, "notes on channels not imported");
  add(r.controllers, "controller changes");
  add(r.programs, "program changes");
  add(r.pitchBends, "pitch bends");
  add(r.pressure, "pressure messages");
  add(r.systemExclusive, "system exclusive messages");
  if (!lost.empty()) out += "not playable, left out: " + lost + "\n";
  if (r.unendedNotes != 0) out += std::to_string(r.unendedNotes) + " notes have no note-off and sound until the end\n";
  if (r.staleMarks != 0)
    out += std::to_string(r.staleMarks) + " exported event marks no longer matched their notes and were ignored\n";
  return out;
}
