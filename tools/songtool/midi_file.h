// Standard MIDI Files (format 0 and 1, ticks per quarter note): the events of each
// track with absolute times, read from bytes and written to bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct MidiEvent {
  uint64_t tick = 0;   // absolute, in the file's ticks
  uint8_t status = 0;  // 0x80..0xEF a channel message, 0xFF a meta event, 0xF0/0xF7 a system exclusive one
  uint8_t data1 = 0;   // channel messages: the data bytes (data2 0 for one-byte messages)
  uint8_t data2 = 0;
  uint8_t metaType = 0;       // meta events: the type
  std::vector<uint8_t> data;  // meta and system exclusive events: the payload
};

struct MidiTrack {
  std::vector<MidiEvent> events;  // in file order; the end-of-track event is not kept
  uint64_t endTick = 0;           // time of the end-of-track event (or of the last event)
};

struct MidiFile {
  uint16_t format = 1;
  uint16_t ticksPerQuarter = 480;
  std::vector<MidiTrack> tracks;
};

inline constexpr uint8_t kMetaEndOfTrack = 0x2F;
inline constexpr uint8_t kMetaTempo = 0x51;
inline constexpr uint8_t kMetaTrackName = 0x03;
inline constexpr uint8_t kMetaSequencerSpecific = 0x7F;

// Reads a whole file; returns an empty string, or a one-line description of what is
// wrong (never reads outside the bytes given). Running status carries over meta
// events, a system exclusive event ends it; chunks other than MThd and MTrk are
// skipped; what follows the declared tracks is ignored.
std::string readMidiFile(const uint8_t* bytes, std::size_t size, MidiFile& file);

// Writes the file: every event with its full status byte, each track closed by an
// end-of-track event at its endTick (or its last event, if later).
std::vector<uint8_t> writeMidiFile(const MidiFile& file);
