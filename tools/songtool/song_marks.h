// What MIDI cannot say about a song image travels in sequencer-specific meta events
// (FF 7F) that other programs ignore. The payload starts with the manufacturer code
// 0x7D (for non-commercial use) and the letters 'S' 'P', then a kind:
//   'G' grid, first track, tick 0: version 1, songLength (u32 LE), events (u32 LE).
//       The file's ticks are clock units (441 per quarter at 440000 us per quarter),
//       five to the song's tick: import keeps the ticks as they are.
//   'E' event, just before the note event it describes, or alone for an event that
//       has no MIDI form: flags, song track, status, note, velocity.
#pragma once
#include <cstdint>
#include <vector>

namespace song_marks {

inline constexpr uint16_t kTicksPerQuarter = 441;       // MIDI ticks are clock units of 44 frames
inline constexpr uint32_t kTempo = 440000;              // 441 x 44 frames at 44100 Hz, in microseconds
inline constexpr uint64_t kMidiTicksPerSongTick = 5;
inline constexpr uint8_t kVersion = 1;

inline constexpr uint8_t kReplacesNext = 1;  // describes the note event that follows
inline constexpr uint8_t kLongDelta = 2;
inline constexpr uint8_t kVelocityFlag = 4;

struct Grid {
  uint32_t songLength = 0;
  uint32_t events = 0;
};

struct EventMark {
  uint8_t flags = 0;
  uint8_t track = 0;
  uint8_t status = 0;
  uint8_t note = 0;
  uint8_t velocity = 0;
};

inline std::vector<uint8_t> gridPayload(const Grid& grid) {
  std::vector<uint8_t> out = {0x7D, 'S', 'P', 'G', kVersion};
  for (const uint32_t v : {grid.songLength, grid.events})
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

inline std::vector<uint8_t> eventPayload(const EventMark& mark) {
  return {0x7D, 'S', 'P', 'E', mark.flags, mark.track, mark.status, mark.note, mark.velocity};
}

inline bool isMark(const std::vector<uint8_t>& data, uint8_t kind) {
  return data.size() >= 4 && data[0] == 0x7D && data[1] == 'S' && data[2] == 'P' && data[3] == kind;
}

inline bool parseGrid(const std::vector<uint8_t>& data, Grid& grid) {
  if (!isMark(data, 'G') || data.size() != 13 || data[4] != kVersion) return false;
  const auto u32 = [&](int at) {
    return static_cast<uint32_t>(data[at]) | static_cast<uint32_t>(data[at + 1]) << 8 |
           static_cast<uint32_t>(data[at + 2]) << 16 | static_cast<uint32_t>(data[at + 3]) << 24;
  };
  grid.songLength = u32(5);
  grid.events = u32(9);
  return true;
}

inline bool parseEvent(const std::vector<uint8_t>& data, EventMark& mark) {
  if (!isMark(data, 'E') || data.size() != 9 || data[5] > 15 || data[7] > 127) return false;
  if ((data[4] & kVelocityFlag) != 0 && data[8] != 127) return false;
  mark = {data[4], data[5], data[6], data[7], data[8]};
  return true;
}

}  // namespace song_marks
