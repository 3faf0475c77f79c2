// MIDI import and export: export then import gives back the image's bytes (the
// built-in song and random images with every encoding choice); an imported file
// plays, walked by the player's own sequencer steps and clock, every note within
// 150 frames of its MIDI time over a long piece with tempo changes and gaps
// longer than a delta holds; what cannot be played is counted, never lost silently.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "app/builtin_data.h"
#include "app/run_program.h"
#include "midi_export.h"
#include "midi_file.h"
#include "midi_import.h"
#include "platform/offline/offline_platform.h"
#include "song/sequencer_schedule.h"
#include "song/song_data.h"
#include "song/song_encoder.h"

namespace {

// Runs an image through every stage: song data, MIDI events, file bytes, parsed file, imported
// song, encoded image. Each stage must report no error and the import must report keptTicks, so
// callers can compare the returned bytes with the input.
std::vector<uint8_t> roundTrip(const std::vector<uint8_t>& image) {
  const std::vector<uint8_t> midiBytes = writeMidiFile(exportMidi(readSongData(image.data(), image.size())));
  MidiFile midi;
  EXPECT_EQ(readMidiFile(midiBytes.data(), midiBytes.size(), midi), "");
  SongData song;
  ImportReport report;
  EXPECT_EQ(importMidi(midi, ImportOptions{}, song, report), "");
  EXPECT_TRUE(report.keptTicks);
  std::vector<uint8_t> again;
  EXPECT_EQ(encodeSongImage(song, again), "");
  return again;
}

// data2 defaults to 0 for the one-data-byte messages used below, program change (0xC0) and channel
// pressure (0xD0).
MidiEvent channel(uint64_t tick, uint8_t status, uint8_t a, uint8_t b = 0) {
  MidiEvent e;
  e.tick = tick;
  e.status = status;
  e.data1 = a;
  e.data2 = b;
  return e;
}

MidiEvent meta(uint64_t tick, uint8_t type, std::vector<uint8_t> data) {
  MidiEvent e;
  e.tick = tick;
  e.status = 0xFF;
  e.metaType = type;
  e.data = std::move(data);
  return e;
}

// Packs microseconds per quarter into three bytes, high byte first: 500000 = 0x07A120 gives 07 A1
// 20; bits above 24 are dropped.
MidiEvent tempo(uint64_t tick, uint32_t microseconds) {
  return meta(tick, kMetaTempo, {static_cast<uint8_t>(microseconds >> 16), static_cast<uint8_t>(microseconds >> 8),
                                 static_cast<uint8_t>(microseconds)});
}

// One pass as the player's sequencer makes it: every event with the frame count at
// its delivery.
std::vector<SequencerSchedule::Delivery> deliveries(const std::vector<uint8_t>& image) {
  // Created once and reused by every call; decodeSong replaces its song each time.
  static SongPlayer* player = createPlayer(offlinePlatform());
  player->decodeSong(image.data());
  std::vector<SequencerSchedule::Delivery> out;
  SequencerSchedule schedule(*player, 1);
  // With INT64_MAX as the limit, next hands out every delivery until it returns false at the end
  // of the song.
  for (SequencerSchedule::Delivery d; schedule.next(INT64_MAX, d);) out.push_back(d);
  // The shared player is restarted after the pass, so the next image starts from its beginning.
  player->restartSong();
  return out;
}

// Deltas below 200 cross the one-byte/two-byte boundary at 128, and any status byte may appear.
// longDelta is set only for deltas below 128 and velocityFlag only for velocity 127, which are the
// only combinations the encoder accepts.
SongData randomSong(std::mt19937& random) {
  SongData song;
  const auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  for (auto& track : song.tracks) {
    const uint32_t count = below(3) == 0 ? 0 : below(50);
    for (uint32_t m = 0; m < count; ++m) {
      SongEvent e;
      e.delta = static_cast<uint16_t>(below(3) == 0 ? 0 : below(2) ? below(200) : below(kMaxDelta + 1));
      e.status = static_cast<uint8_t>(below(4) == 0 ? below(256) : below(2) ? kStatusNoteOn : kStatusNoteOff);
      e.note = static_cast<uint8_t>(below(128));
      e.velocity = static_cast<uint8_t>(below(3) == 0 ? 127 : below(3) == 0 ? 0 : below(256));
      e.longDelta = e.delta < 128 && below(5) == 0;
      e.velocityFlag = e.velocity == 127 && below(2) == 0;
      track.push_back(e);
    }
  }
  // One song in four gets an arbitrary 32-bit length; the rest get 5 × their event count.
  song.songLength = below(4) == 0 ? static_cast<uint32_t>(random()) : static_cast<uint32_t>(5 * songEventCount(song));
  return song;
}

}  // namespace

TEST(MidiExportImport, BuiltinSongComesBackByteForByte) {
  const std::vector<uint8_t> builtin(builtinSongImage, builtinSongImage + builtinSongImageSize);
  EXPECT_EQ(roundTrip(builtin), builtin);
}

// Each random song must encode, then survive export and import unchanged to the byte.
TEST(MidiExportImport, RandomImagesComeBackByteForByte) {
  std::mt19937 random(7);
  for (int round = 0; round < 100; ++round) {
    std::vector<uint8_t> image;
    ASSERT_EQ(encodeSongImage(randomSong(random), image), "");
    ASSERT_EQ(roundTrip(image), image) << "round " << round;
  }
}

TEST(MidiImport, NotesAreDeliveredWithinABlockOfTheirTimeOverALongPiece) {
  // 480 ticks per quarter; tempo changes; notes off any grid; a 400-second rest in
  // the middle (longer than any delta) and channel 2 silent for 200 seconds.
  constexpr double kTicksPerQuarter = 480;
  // Pairs of (tick, microseconds per quarter); at tick 200000 a quarter lasts 3 seconds.
  const std::vector<std::pair<uint64_t, uint32_t>> tempos = {
      {0, 500000}, {20000, 431234}, {55555, 612345}, {90001, 350000}, {200000, 3000000}, {200960, 500000}};
  MidiFile midi;
  midi.format = 1;
  midi.ticksPerQuarter = 480;
  MidiTrack conductor;
  for (const auto& [tick, us] : tempos) conductor.events.push_back(tempo(tick, us));
  MidiTrack notes;
  std::mt19937 random(99);
  std::vector<std::pair<int, uint64_t>> onsets;  // (channel, tick)
  uint64_t tick = 37;
  for (int i = 0; tick < 400000; ++i) {
    // Every third note goes to channel index 1, except between ticks 100000 and 150000.
    const int ch = (i % 3 == 0 && (tick < 100000 || tick > 150000)) ? 1 : 0;
    // Notes last 20 to 319 ticks; pitches cycle through 40 to 79.
    const uint64_t length = 20 + random() % 300;
    notes.events.push_back(channel(tick, static_cast<uint8_t>(0x90 | ch), static_cast<uint8_t>(40 + i % 40), 100));
    notes.events.push_back(channel(tick + length, static_cast<uint8_t>(0x80 | ch), static_cast<uint8_t>(40 + i % 40), 0));
    onsets.emplace_back(ch, tick);
    // Onsets are 150 to 849 ticks apart, so they fall off any regular grid.
    tick += 150 + random() % 700;
    if (tick > 200000 && tick < 201000) tick = 201000;  // the long rest at 3 s per quarter
  }
  // Note-offs were pushed after later note-ons; the stable sort puts all events in tick order
  // while keeping the push order of events on the same tick.
  std::stable_sort(notes.events.begin(), notes.events.end(),
                   [](const MidiEvent& a, const MidiEvent& b) { return a.tick < b.tick; });
  notes.endTick = tick + 1000;
  midi.tracks = {conductor, notes};

  SongData song;
  ImportReport report;
  ASSERT_EQ(importMidi(midi, ImportOptions{}, song, report), "");
  // The tempo changes mean the ticks cannot be kept as deltas, and gaps too long for one delta
  // need filler events.
  EXPECT_FALSE(report.keptTicks);
  EXPECT_GT(report.fillers, 0u);
  std::vector<uint8_t> image;
  ASSERT_EQ(encodeSongImage(song, image), "");
  ASSERT_EQ(validateSongImage(image.data(), image.size()), "");

  // MIDI times in frames, integrated here from the tempo list.
  const auto framesAt = [&](uint64_t t) {
    // Sums each tempo segment up to t: ticks × microseconds per quarter / 1e6 / 480 × 44100. At
    // 500000, 480 ticks give 0.5 s, 22050 frames.
    double frames = 0;
    for (std::size_t i = 0; i < tempos.size(); ++i) {
      const uint64_t from = tempos[i].first;
      const uint64_t to = i + 1 < tempos.size() ? std::min(tempos[i + 1].first, t) : t;
      if (to > from) frames += static_cast<double>(to - from) * tempos[i].second / 1e6 / kTicksPerQuarter * 44100.0;
    }
    return frames;
  };
  std::vector<std::vector<int64_t>> delivered(2);
  // Only note-ons are checked; a delivery's slot is used as the channel index, so their order per
  // slot must match the onsets per channel.
  for (const SequencerSchedule::Delivery& d : deliveries(image))
    if (d.event.status == kStatusNoteOn) delivered[d.slot].push_back(d.frame);
  std::vector<std::vector<uint64_t>> expected(2);
  for (const auto& [ch, t] : onsets) expected[ch].push_back(t);
  double worst = 0;
  for (int ch = 0; ch < 2; ++ch) {
    ASSERT_EQ(delivered[ch].size(), expected[ch].size());
    for (std::size_t i = 0; i < expected[ch].size(); ++i) {
      // The deviation is measured against the exact MIDI time, not a rounded one, so rounding in
      // the import and in the sequencer both count.
      const double miss = static_cast<double>(delivered[ch][i]) - framesAt(expected[ch][i]);
      worst = std::max(worst, std::fabs(miss));
      ASSERT_LE(std::fabs(miss), 150.0) << "channel " << ch + 1 << " note " << i;
    }
  }
  EXPECT_GT(framesAt(tick), 44100.0 * 360);  // the piece is longer than six minutes
  EXPECT_GT(worst, 100.0);  // ticks of 220 frames cannot always land within 100
}

TEST(MidiImport, WhatMidiMeansAndWhatCannotBePlayed) {
  MidiFile midi;
  midi.format = 0;
  // At 500000 microseconds per quarter, 96 ticks are half a second, 22050 frames; divided by 220
  // frames per delta unit that gives about 100.
  midi.ticksPerQuarter = 96;
  MidiTrack t;
  t.events = {
      tempo(0, 500000),
      channel(0, 0x90, 60, 100),  channel(0, 0x92, 64, 127),  channel(0, 0x90, 121, 90),  // above 119
      channel(10, 0xB0, 7, 100),  channel(10, 0xC0, 3),       channel(10, 0xE0, 0, 64),    channel(10, 0xD0, 30),
      channel(96, 0x90, 60, 0),   // velocity 0: a note-off
      channel(96, 0x82, 64, 33),  channel(96, 0x80, 121, 0),  channel(100, 0x95, 50, 10),  // never ends
  };
  MidiEvent sysex;
  sysex.tick = 20;
  sysex.status = 0xF0;
  sysex.data = {0x7E, 0xF7};
  // The system-exclusive event is inserted into the list, where it must be counted and not
  // imported.
  t.events.insert(t.events.begin() + 4, sysex);
  midi.tracks = {t};

  SongData song;
  ImportReport report;
  ASSERT_EQ(importMidi(midi, ImportOptions{}, song, report), "");
  // Note 121 is dropped as a high note, and the velocity-0 note-on becomes the note-off, which
  // leaves track 0 with two events.
  ASSERT_EQ(song.tracks[0].size(), 2u);
  EXPECT_TRUE(song.tracks[0][0] == plainEvent(0, kStatusNoteOn, 60, 100));
  EXPECT_EQ(song.tracks[0][1].status, kStatusNoteOff);
  EXPECT_EQ(song.tracks[0][1].velocity, 0);
  EXPECT_NEAR(song.tracks[0][1].delta, 22050 / 220.0, 1.0);  // half a second
  // Channel 3 (0x92, 0x82) lands on track 2; its velocity 127 is stored as the flag.
  ASSERT_EQ(song.tracks[2].size(), 2u);
  EXPECT_TRUE(song.tracks[2][0].velocityFlag);
  EXPECT_EQ(song.tracks[2][1].velocity, 33);  // a note-off's velocity is kept
  // The channel-6 note with no note-off is imported and also counted as unended.
  EXPECT_EQ(song.tracks[5].size(), 1u);
  EXPECT_EQ(report.highNotes, 1u);
  EXPECT_EQ(report.controllers, 1u);
  EXPECT_EQ(report.programs, 1u);
  EXPECT_EQ(report.pitchBends, 1u);
  EXPECT_EQ(report.pressure, 1u);
  EXPECT_EQ(report.systemExclusive, 1u);
  EXPECT_EQ(report.unendedNotes, 1u);
  // Five events are imported (2 + 2 + 1), and 5 × 5 gives 25.
  EXPECT_EQ(song.songLength, 25u);
  const std::string summary = describeImport(report);
  for (const char* word : {"1 notes above 119", "1 controller changes", "1 program changes", "1 pitch bends",
                           "1 notes have no note-off"})
    EXPECT_NE(summary.find(word), std::string::npos) << summary;

  // Channel 1 to track 7, channel 3 not imported.
  ImportOptions options;
  // channelTrack is indexed by zero-based channel; -1 leaves the channel out.
  options.channelTrack[0] = 7;
  options.channelTrack[2] = -1;
  // The same song and report are reused; the checks show the second import replaces the earlier
  // tracks and counts.
  ASSERT_EQ(importMidi(midi, options, song, report), "");
  EXPECT_EQ(song.tracks[7].size(), 2u);
  EXPECT_EQ(song.tracks[0].size(), 0u);
  EXPECT_EQ(song.tracks[2].size(), 0u);
  // Only the channel-3 note is counted as unmapped.
  EXPECT_EQ(report.unmappedNotes, 1u);
}
