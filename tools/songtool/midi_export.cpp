/*
 * Converts song data into a format 1 MIDI file. A conductor track at tick 0 carries the tempo and
 * a grid mark holding the song length and event count. Each non-empty song track then becomes a
 * named MIDI track whose absolute ticks are the running sum of deltas times kMidiTicksPerSongTick.
 * Note-ons and note-offs become channel messages on channel t, and each event plainInMidi rejects
 * is first written as a sequencer-specific event mark at the same tick, so import can rebuild it.
 */
#include "midi_export.h"

#include <string>

#include "song_marks.h"
#include "synth/shared_tables.h"

namespace {

MidiEvent meta(uint64_t tick, uint8_t type, std::vector<uint8_t> data) {
  MidiEvent event;
  event.tick = tick;
  event.status = 0xFF;
  event.metaType = type;
  event.data = std::move(data);
  return event;
}

// What a plain note-on or note-off of a MIDI file reads back as.
// (Import leaves out notes the synthesizer has no frequency for, unless marked.)
bool plainInMidi(const SongEvent& e) {
  if (e.longDelta || e.note >= kNoteCount) return false;
  // A note-on reads back with velocityFlag set exactly when its velocity is 127, and velocity 0
  // would read back as a note-off, so both cases need a mark.
  if (e.status == kStatusNoteOn) return e.velocity >= 1 && e.velocity <= 127 && e.velocityFlag == (e.velocity == 127);
  if (e.status == kStatusNoteOff) return e.velocity <= 127 && !e.velocityFlag;
  return false;
}

}  // namespace

MidiFile exportMidi(const SongData& song) {
  MidiFile file;
  file.format = 1;
  file.ticksPerQuarter = song_marks::kTicksPerQuarter;
  MidiTrack conductor;
  const uint32_t tempo = song_marks::kTempo;
  conductor.events.push_back(meta(0, kMetaTempo, {static_cast<uint8_t>(tempo >> 16), static_cast<uint8_t>(tempo >> 8),
                                                 static_cast<uint8_t>(tempo)}));
  conductor.events.push_back(meta(0, kMetaSequencerSpecific,
                                  song_marks::gridPayload({song.songLength, static_cast<uint32_t>(songEventCount(song))})));
  file.tracks.push_back(conductor);

  for (int t = 0; t < kTrackCount; ++t) {
    if (song.tracks[t].empty()) continue;
    MidiTrack track;
    const std::string name = "track " + std::to_string(t);
    track.events.push_back(meta(0, kMetaTrackName, std::vector<uint8_t>(name.begin(), name.end())));
    uint64_t tick = 0;
    for (const SongEvent& e : song.tracks[t]) {
      tick += e.delta * song_marks::kMidiTicksPerSongTick;
      const bool note = e.status == kStatusNoteOn || e.status == kStatusNoteOff;
      if (!plainInMidi(e)) {
        song_marks::EventMark mark;
        // kReplacesNext tells import that the note message written right after the mark is the
        // same event; other statuses get no MIDI message, so their mark stands alone.
        mark.flags = static_cast<uint8_t>((note ? song_marks::kReplacesNext : 0) |
                                          (e.longDelta ? song_marks::kLongDelta : 0) |
                                          (e.velocityFlag ? song_marks::kVelocityFlag : 0));
        mark.track = static_cast<uint8_t>(t);
        mark.status = e.status;
        mark.note = e.note;
        mark.velocity = e.velocity;
        track.events.push_back(meta(tick, kMetaSequencerSpecific, song_marks::eventPayload(mark)));
      }
      if (note) {
        MidiEvent event;
        event.tick = tick;
        event.status = static_cast<uint8_t>((e.status == kStatusNoteOn ? 0x90 : 0x80) | t);
        event.data1 = e.note;
        // Velocities above 127 are clamped here; the mark keeps the full value.
        event.data2 = e.velocity > 127 ? 127 : e.velocity;
        track.events.push_back(event);
      }
    }
    track.endTick = tick;
    file.tracks.push_back(track);
  }
  return file;
}
