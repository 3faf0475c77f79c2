// Writes song data as a song image: the header (songLength, 16 track offsets),
// then the tracks' blocks in track order, one after the other.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "song/song_data.h"

// Returns an empty string and the image, or a one-line description of what the
// format cannot hold (a delta above 32766, a note above 127, the velocity flag on
// a velocity other than 127, an image past 4 GiB).
std::string encodeSongImage(const SongData& song, std::vector<uint8_t>& image);
