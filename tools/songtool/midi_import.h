// MIDI file -> song data. Channel n plays song track n - 1 unless mapped otherwise.
// Timing: the song's ticks are chosen by running the sequencer's own clock over
// the piece, so that each event is delivered at the block boundary nearest to its
// time in the MIDI file, without drift; a file this tool exported keeps its ticks.
#pragma once
#include <cstdint>
#include <string>

#include "midi_file.h"
#include "song/song_data.h"

struct ImportOptions {
  int channelTrack[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};  // -1: not imported
  bool clockTiming = false;  // choose ticks by the clock even for a file this tool exported
};

struct ImportReport {
  bool keptTicks = false;     // the file's own grid: MIDI ticks / 5 are the song's ticks
  bool gridIgnored = false;   // the file had the grid mark, but its tempo or division changed
  uint64_t notes = 0;         // note-ons imported
  uint64_t events = 0;        // song events written
  uint64_t highNotes = 0;     // note-ons above 119 (the synthesizer has no frequency for them)
  uint64_t controllers = 0;   // control changes
  uint64_t programs = 0;      // program changes
  uint64_t pitchBends = 0;
  uint64_t pressure = 0;      // key and channel pressure
  uint64_t systemExclusive = 0;
  uint64_t unmappedNotes = 0; // note-ons on channels not imported
  uint64_t unendedNotes = 0;  // note-ons without a note-off
  uint64_t offGrid = 0;       // kept ticks: events moved onto the song's tick grid
  uint64_t staleMarks = 0;    // event marks whose note event no longer matched
  uint64_t fillers = 0;       // silent events bridging gaps longer than a delta holds, and the end
  int64_t earliest = 0;       // clock timing: delivery minus MIDI time, in frames (smallest)
  int64_t latest = 0;         // and largest
  uint64_t tracksUsed = 0;
};

// Returns an empty string, or a one-line reason why the file cannot become a song.
std::string importMidi(const MidiFile& file, const ImportOptions& options, SongData& song, ImportReport& report);

// A few lines: what was imported, the timing, and what the synthesizer cannot play.
std::string describeImport(const ImportReport& report);
