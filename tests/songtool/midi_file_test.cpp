// The MIDI file reader: malformed and cut-off files are refused with a message and
// nothing is read outside the bytes (each case sits in a buffer of exactly its
// size, so the address sanitizer sees any stray read); what the writer writes
// reads back as the same events.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "midi_file.h"

namespace {

// Builds the 14-byte MThd chunk: the tag, a big-endian length of 6, then format, track count and
// division as two big-endian bytes each. For example, header(1, 1, 96) ends in 0,1, 0,1, 0,96.
std::vector<uint8_t> header(uint16_t format, uint16_t tracks, uint16_t division) {
  return {'M', 'T', 'h', 'd', 0, 0, 0, 6, static_cast<uint8_t>(format >> 8), static_cast<uint8_t>(format),
          static_cast<uint8_t>(tracks >> 8), static_cast<uint8_t>(tracks), static_cast<uint8_t>(division >> 8),
          static_cast<uint8_t>(division)};
}

// The declared length is taken apart from the data so that a case can claim more bytes than
// follow. For example, chunk(end, 100) claims 100 bytes but carries the 4 of the end-of-track
// event.
std::vector<uint8_t> chunk(const std::vector<uint8_t>& data, uint32_t length) {
  std::vector<uint8_t> out = {'M', 'T', 'r', 'k', static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                              static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Appends one MTrk chunk per track, each with its true length; head is taken by value and returned
// grown.
std::vector<uint8_t> file(std::vector<uint8_t> head, const std::vector<std::vector<uint8_t>>& tracks) {
  for (const auto& track : tracks) {
    const auto c = chunk(track, static_cast<uint32_t>(track.size()));
    head.insert(head.end(), c.begin(), c.end());
  }
  return head;
}

// The reader reports through its returned string, and an empty string means the file was accepted,
// which the round-trip test below relies on.
std::string readError(const std::vector<uint8_t>& bytes) {
  const std::vector<uint8_t> exact(bytes);
  MidiFile midi;
  return readMidiFile(exact.data(), exact.size(), midi);
}

}  // namespace

TEST(MidiFile, MalformedFilesAreRefused) {
  // A note-on at delta 0 on channel 0 (key 60, velocity 100), and an end-of-track meta at delta 0
  // with zero length.
  const std::vector<uint8_t> note = {0x00, 0x90, 60, 100};
  const std::vector<uint8_t> end = {0x00, 0xFF, 0x2F, 0x00};
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* message;
  };
  auto with = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Worked cases: the header is 14 bytes, so the first chunk sits at offset 14. 0xE728 sets the
  // division's top bit, which marks a time-code division. 0x81 alone sets the continuation bit
  // with nothing after it. Four 0x81 bytes ask for a fifth byte. The meta length 0x7F and sysex
  // length 5 exceed the bytes left in the chunk. After the sysex, byte 62 (0x3E) has no running
  // status to reuse.
  const Case cases[] = {
      {"empty", {}, "not a MIDI file (no MThd header)"},
      {"RIFF", {'R', 'I', 'F', 'F', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96}, "not a MIDI file (no MThd header)"},
      {"short header", {'M', 'T', 'h', 'd', 0, 0, 0, 4, 0, 0, 0, 1, 0, 96}, "MThd header is 4 bytes, shorter than 6"},
      {"header past end", {'M', 'T', 'h', 'd', 0, 0, 1, 0, 0, 0, 0, 1, 0, 96}, "past the end of the file"},
      {"SMPTE", file(header(1, 1, 0xE728), {with(note, end)}), "time code (SMPTE) divisions are not supported"},
      {"format 2", file(header(2, 1, 96), {with(note, end)}), "MIDI format 2 is not supported"},
      {"format 0, two tracks", file(header(0, 2, 96), {end, end}), "a format 0 file must hold exactly one track"},
      {"missing track", file(header(1, 2, 96), {end}), "the file ends after 1 of its 2 tracks"},
      {"chunk past end", with(header(1, 1, 96), chunk(end, 100)), "chunk 'MTrk' at offset 14 claims 100 bytes, only 4 follow"},
      {"chunk length near 4 GiB", with(header(1, 1, 96), chunk(end, 0xFFFFFFFF)), "claims 4294967295 bytes"},
      {"unknown chunk past end", with(header(1, 1, 96), {'J', 'U', 'N', 'K', 0, 0, 1, 0, 1}), "chunk 'JUNK' at offset 14"},
      {"cut note", file(header(1, 1, 96), {{0x00, 0x90, 60}}), "track 0: track data ends in the middle of an event"},
      {"cut delta", file(header(1, 1, 96), {{0x81}}), "track data ends in the middle of an event"},
      {"cut meta", file(header(1, 1, 96), {{0x00, 0xFF, 0x51, 0x03, 0x07}}), "ends in the middle of an event"},
      {"meta length past chunk", file(header(1, 1, 96), {with({0x00, 0xFF, 0x01, 0x7F, 'a'}, end)}),
       "ends in the middle of an event"},
      {"sysex past chunk", file(header(1, 1, 96), {{0x00, 0xF0, 0x05, 0x7E, 0xF7}}), "ends in the middle of an event"},
      {"long quantity", file(header(1, 1, 96), {{0x81, 0x81, 0x81, 0x81, 0x00, 0x90, 60, 1}}),
       "variable-length number longer than four bytes"},
      {"no running status", file(header(1, 1, 96), {{0x00, 60, 100}}), "data byte 0x3C without a status"},
      {"running status after sysex", file(header(1, 1, 96), {with(with(note, {0x00, 0xF0, 0x01, 0xF7}), {0x00, 62, 100})}),
       "data byte 0x3E without a status"},
      {"real-time byte", file(header(1, 1, 96), {{0x00, 0xF8}}), "status byte 0xF8 cannot appear in a MIDI file"},
      {"data byte with top bit", file(header(1, 1, 96), {{0x00, 0x90, 60, 0x80}}), "has its top bit set"},
  };
  for (const Case& c : cases) {
    const std::string error = readError(c.bytes);
    // The message is matched as a substring, so a case can give only part of it. An accepted file
    // returns an empty string, in which find fails, so the case fails too.
    EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
  }
}

TEST(MidiFile, WhatIsWrittenReadsBackAsTheSameEvents) {
  MidiFile midi;
  midi.format = 1;
  // A non-default division, so the test shows the value is carried through rather than assumed.
  midi.ticksPerQuarter = 441;
  MidiTrack first;
  MidiEvent tempo;
  tempo.status = 0xFF;
  tempo.metaType = kMetaTempo;
  tempo.data = {0x06, 0xB7, 0x40};
  first.events.push_back(tempo);
  // The last event is at tick 0, so the end of the track needs a delta of 10, and this endTick
  // must come back from it.
  first.endTick = 10;
  MidiTrack second;
  MidiEvent e;
  e.tick = 0;
  // This is a program change on channel 3.
  e.status = 0xC3;  // one data byte
  e.data1 = 5;
  second.events.push_back(e);
  // The previous tick is 0, so this delta is 0x0FFFFFFF and is written as FF FF FF 7F.
  e.tick = 0x0FFFFFFF;  // the largest four-byte delta
  e.status = 0x93;
  e.data1 = 60;
  e.data2 = 127;
  second.events.push_back(e);
  MidiEvent sysex;
  // Same tick as the note before it, so a zero delta follows the largest one.
  sysex.tick = 0x0FFFFFFF;
  sysex.status = 0xF0;
  // 200 = 1·128 + 72, so the length is written as 0x81 0x48.
  sysex.data = std::vector<uint8_t>(200, 0x11);  // a two-byte length
  second.events.push_back(sysex);
  // The end-of-track delta is 7, and the absolute end tick 0x10000006 is larger than any single
  // four-byte delta can hold, so the reader has to sum the deltas.
  second.endTick = 0x0FFFFFFF + 7;
  midi.tracks = {first, second};

  const std::vector<uint8_t> bytes = writeMidiFile(midi);
  MidiFile back;
  // ASSERT stops the test here, so the loops below never index into a partly read result.
  ASSERT_EQ(readMidiFile(bytes.data(), bytes.size(), back), "");
  EXPECT_EQ(back.format, 1);
  EXPECT_EQ(back.ticksPerQuarter, 441);
  ASSERT_EQ(back.tracks.size(), 2u);
  for (std::size_t t = 0; t < 2; ++t) {
    EXPECT_EQ(back.tracks[t].endTick, midi.tracks[t].endTick);
    ASSERT_EQ(back.tracks[t].events.size(), midi.tracks[t].events.size());
    for (std::size_t i = 0; i < midi.tracks[t].events.size(); ++i) {
      const MidiEvent& a = midi.tracks[t].events[i];
      const MidiEvent& b = back.tracks[t].events[i];
      // Every field is compared, so the meta type, the sysex payload and both data bytes all have
      // to survive the trip.
      EXPECT_TRUE(a.tick == b.tick && a.status == b.status && a.data1 == b.data1 && a.data2 == b.data2 &&
                  a.metaType == b.metaType && a.data == b.data)
          << "track " << t << " event " << i;
    }
  }
}
