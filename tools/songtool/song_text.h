// Song data -> the readable song text that tools/songc.py compiles (the form of
// data/song.txt): one pattern per track at one tick per step, one line ('voice')
// per note that starts together with another, each note with its exact length.
#pragma once
#include <string>

#include "song/song_data.h"

// Empty string and the text, or why the text cannot give exactly these events
// (it writes note-ons with their note-offs; silent events, unended notes and
// other byte-level choices need the binary image).
std::string formatSongText(const SongData& song, std::string& text);
