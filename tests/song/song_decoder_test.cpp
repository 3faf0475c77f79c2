#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/builtin_data.h"
#include "song/test_support.h"

using namespace test_support;

namespace {

// Decodes a copy of the image held in a buffer of exactly its size, so that the
// address sanitizer sees any read past its end.
SongPlayer& decode(const std::vector<uint8_t>& image) {
  static SongPlayer* player = newPlayer();
  const std::vector<uint8_t> exact(image);
  player->decodeSong(exact.data());
  return *player;
}

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST(SongDecoder, DeltaCodeForms) {
  struct Case {
    std::vector<uint8_t> code;
    uint16_t delta;
  };
  const Case cases[] = {
      {{0x00}, 0},         {{0x02}, 1},         {{0xFE}, 127},        {{0x01, 0x00}, 0},
      {{0x01, 0x01}, 128}, {{0xFF, 0x00}, 127}, {{0xFD, 0xFF}, 32766}, {{0xFF, 0xFE}, 32639},
  };
  for (const Case& c : cases) {
    // One event on track 2: the code, end code, status, a flagged note.
    const auto track = cat(cat(c.code, {0xFF, 0xFF}), {0x90, 0x80 | 60});
    SongPlayer& player = decode(imageFromTrackBytes(5, {{0xFF, 0xFF}, {0xFF, 0xFF}, track}));
    const Track& t = player.song->tracks[2];
    ASSERT_EQ(t.eventCount, 1u) << int(c.code[0]);
    EXPECT_EQ(t.events[0].delta, c.delta) << int(c.code[0]);
    EXPECT_EQ(t.events[0].reloadDelta, c.delta);
    EXPECT_EQ(t.events[0].note, 60);
    EXPECT_EQ(t.events[0].velocity, 127);
  }
}

TEST(SongDecoder, VelocityComesFromTheNoteFlagOrTheVelocitySection) {
  // Note bytes: flagged 0x80+61 takes no velocity byte; plain 62 takes one even
  // for a note-off; an unknown status is kept; velocity bytes are taken whole.
  const std::vector<uint8_t> track = {0x00, 0x04, 0x00, 0x00, 0xFF, 0xFF,  // deltas 0, 2, 0, 0
                                      0x90, 0x80, 0x90, 0xA0,              // statuses
                                      0x80 | 61, 62, 0x80 | 127, 5,        // notes
                                      0, 200};                             // velocities of notes 62 and 5
  SongPlayer& player = decode(imageFromTrackBytes(20, {track}));
  const Track& t = player.song->tracks[0];
  ASSERT_EQ(t.eventCount, 4u);
  struct Expected {
    uint16_t delta;
    uint8_t status, note, velocity;
  };
  const Expected expected[] = {{0, 0x90, 61, 127}, {2, 0x80, 62, 0}, {0, 0x90, 127, 127}, {0, 0xA0, 5, 200}};
  for (int m = 0; m < 4; ++m) {
    EXPECT_EQ(t.events[m].delta, expected[m].delta) << m;
    EXPECT_EQ(t.events[m].status, expected[m].status) << m;
    EXPECT_EQ(t.events[m].note, expected[m].note) << m;
    EXPECT_EQ(t.events[m].velocity, expected[m].velocity) << m;
  }
}

TEST(SongDecoder, HeaderEndEntriesAndEmptyTracks) {
  const auto image = buildSongImage({{on(3, 60), off(200, 60)}, {}, {on(0, 50, 127)}}, 123456);
  SongPlayer& player = decode(image);
  EXPECT_EQ(player.trackCount, 16);
  EXPECT_EQ(player.songLength, 123456u);
  EXPECT_EQ(player.songPosition, 0u);
  const uint32_t counts[kTrackCount] = {2, 0, 1};
  for (int t = 0; t < kTrackCount; ++t) {
    const Track& track = player.song->tracks[t];
    ASSERT_EQ(track.eventCount, counts[t]) << t;
    EXPECT_EQ(track.nextIndex, 0u);
    const NoteEvent& end = track.events[track.eventCount];
    EXPECT_EQ(end.delta, kEndDelta) << t;
    EXPECT_EQ(end.reloadDelta, kEndDelta) << t;
    EXPECT_EQ(end.status | end.note | end.velocity, 0) << t;
  }
  EXPECT_EQ(player.song->tracks[0].events[1].delta, 200);
}

TEST(SongDecoder, DecodingAgainReplacesTheSongAndRewinds) {
  SongPlayer& player = decode(buildSongImage({{on(1, 60), off(1, 60)}}));
  player.song->tracks[0].nextIndex = 2;
  player.songPosition = 10;
  decode(buildSongImage({{}, {on(4, 70)}}));
  EXPECT_EQ(player.song->tracks[0].eventCount, 0u);
  EXPECT_EQ(player.song->tracks[1].eventCount, 1u);
  EXPECT_EQ(player.song->tracks[1].nextIndex, 0u);
  EXPECT_EQ(player.songPosition, 0u);
}

TEST(SongDecoder, BuiltInImageIsAccepted) {
  EXPECT_EQ(validateSongImage(builtinSongImage, builtinSongImageSize), "");
}

namespace {

// A small well-formed image whose last track ends exactly at the end of the image.
std::vector<uint8_t> sampleImage() {
  return buildSongImage({{on(1, 60, 90), off(300, 60)}, {}, {}, {on(0, 40, 127), on(2, 41, 3), off(5, 40)}});
}

uint32_t offsetOf(const std::vector<uint8_t>& image, int track) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | image[4 + 4 * track + i];
  return v;
}

void setOffset(std::vector<uint8_t>& image, int track, uint32_t offset) {
  if (image.size() < kSongHeaderBytes) return;
  for (int i = 0; i < 4; ++i) image[4 + 4 * track + i] = static_cast<uint8_t>(offset >> (8 * i));
}

}  // namespace

TEST(SongImageValidation, RejectsMalformedImagesWithAOneLineMessage) {
  const auto good = sampleImage();
  ASSERT_EQ(validateSongImage(good.data(), good.size()), "");
  const uint32_t t3 = offsetOf(good, 3);  // track 3: 3 deltas (00 04 0A), FF FF, 3 statuses, 3 notes, 2 velocities

  struct Case {
    const char* name;
    std::vector<uint8_t> image;
    const char* expected;  // text the message must contain
  };
  auto with = [&](auto change) {
    auto image = good;
    change(image);
    return image;
  };
  const Case cases[] = {
      {"empty", {}, "shorter than its 68-byte header"},
      {"header cut", std::vector<uint8_t>(good.begin(), good.begin() + 67), "shorter than its 68-byte header"},
      {"offset at the end", with([](auto& i) { setOffset(i, 5, static_cast<uint32_t>(i.size())); }),
       "track 5: data offset"},
      {"offset far away", with([](auto& i) { setOffset(i, 15, 0xFFFFFFFFu); }), "track 15: data offset 4294967295"},
      {"no end code", with([&](auto& i) { i.resize(t3 + 3); }), "track 3: delta section has no end code"},
      {"two-byte code cut", with([&](auto& i) { i.resize(t3 + 3), i.push_back(0x01); }), "is cut off"},
      {"end code cut", with([&](auto& i) { i.resize(t3 + 4); }), "is cut off"},
      {"status section", with([&](auto& i) { i.resize(t3 + 7); }), "track 3: status section runs past the end"},
      {"note section", with([&](auto& i) { i.resize(t3 + 10); }), "track 3: note section runs past the end"},
      {"velocity section", with([&](auto& i) { i.resize(t3 + 12); }), "track 3: velocity section runs past the end"},
      {"flag cleared asks for a third velocity byte", with([&](auto& i) { i[t3 + 8] &= 0x7F, i.resize(t3 + 13); }),
       "track 3: velocity section"},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> exact(c.image);  // exactly sized: overreads are caught
    const std::string message = validateSongImage(exact.empty() ? nullptr : exact.data(), exact.size());
    EXPECT_NE(message.find(c.expected), std::string::npos) << c.name << ": \"" << message << '"';
    EXPECT_EQ(message.find('\n'), std::string::npos) << c.name;
  }
}

TEST(SongImageValidation, EveryTruncationIsRejected) {
  const auto good = sampleImage();
  for (std::size_t size = 0; size < good.size(); ++size) {
    const std::vector<uint8_t> prefix(good.begin(), good.begin() + size);
    EXPECT_NE(validateSongImage(prefix.data(), prefix.size()), "") << size;
  }
}

// Whatever single byte is changed, an image that passes validation decodes
// without reading past its end (checked by the address sanitizer).
TEST(SongImageValidation, AcceptedImagesDecodeInsideTheirBytes) {
  const auto good = sampleImage();
  for (std::size_t pos = 0; pos < good.size(); ++pos) {
    for (uint8_t value : {0x00, 0x01, 0x7F, 0x80, 0xFE, 0xFF}) {
      auto image = good;
      image[pos] = value;
      if (validateSongImage(image.data(), image.size()).empty()) decode(image);
    }
  }
}

namespace {

// All 16 tracks pointing at one section of `events` note-ons (delta 0, velocity
// 127): 3 bytes per event in the image, 16 decoded events for each.
std::vector<uint8_t> sharedSectionImage(std::size_t events) {
  std::vector<uint8_t> image;
  appendUint32(image, static_cast<uint32_t>(5 * 16 * events));
  for (int t = 0; t < kTrackCount; ++t) appendUint32(image, static_cast<uint32_t>(kSongHeaderBytes));
  image.resize(kSongHeaderBytes + events, 0x00);
  image.insert(image.end(), {0xFF, 0xFF});
  image.resize(image.size() + events, kStatusNoteOn);
  image.resize(image.size() + events, kNoteFullVelocity | 60);
  return image;
}

}  // namespace

// Sharing sections multiplies what an image decodes to; the total is capped, and
// the check stops counting at the cap rather than walking the section 16 times.
TEST(SongImageValidation, TotalDecodedEventsAreCapped) {
  const std::size_t perTrack = kMaxSongEvents / kTrackCount;
  const auto atCap = sharedSectionImage(perTrack);
  EXPECT_EQ(validateSongImage(atCap.data(), atCap.size()), "");
  const auto past = sharedSectionImage(perTrack + 1);
  const std::string message = validateSongImage(past.data(), past.size());
  EXPECT_NE(message.find("more than 16777216 events"), std::string::npos) << message;
  EXPECT_NE(message.find("track 15"), std::string::npos) << message;

  // A small image shared 16 times stays well inside and decodes in full.
  const auto small = sharedSectionImage(1000);
  ASSERT_EQ(validateSongImage(small.data(), small.size()), "");
  SongPlayer& player = decode(small);
  for (int t = 0; t < kTrackCount; ++t) EXPECT_EQ(player.song->tracks[t].eventCount, 1000u);
}

