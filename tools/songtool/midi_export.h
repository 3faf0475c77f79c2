// Song data -> MIDI file (format 1): a first track with the tempo and the grid
// mark, then one track per non-empty song track, channel = track + 1. MIDI ticks
// are the song's clock units (441 per quarter at 440000 us per quarter, five to a
// song tick), so every event sits exactly where the song has it. Events MIDI
// cannot say exactly carry an event mark (song_marks.h).
#pragma once
#include "midi_file.h"
#include "song/song_data.h"

MidiFile exportMidi(const SongData& song);
