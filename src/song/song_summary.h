// The summary of a song image: per track the events, the sum of the deltas and the
// range of the notes played, then the song's length, event count and ticks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// The image must have passed validateSongImage.
std::string songSummary(const uint8_t* image, std::size_t size);
