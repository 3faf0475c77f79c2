// The Linux player's emulated looping buffer, driven by hand and by a card thread.
#include "platform/linux/emulated_sound_buffer.h"

#include <gtest/gtest.h>

#include "platform/linux/play_cursor_signal.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

// release() deletes the buffer; tests keep it alive for the process instead.
EmulatedSoundBuffer* makeBuffer(uint32_t bytes, uint32_t fetchBytes = 16) {
  return new EmulatedSoundBuffer(bytes, fetchBytes, nullptr, nullptr, nullptr);
}

void write(EmulatedSoundBuffer& buffer, uint32_t offset, const std::vector<uint8_t>& bytes) {
  void* region[2];
  uint32_t length[2];
  ASSERT_EQ(buffer.lock(offset, static_cast<uint32_t>(bytes.size()), &region[0], &length[0], &region[1],
                        &length[1], 0),
            kResultOk);
  std::memcpy(region[0], bytes.data(), length[0]);
  if (region[1]) std::memcpy(region[1], bytes.data() + length[0], length[1]);
  ASSERT_EQ(buffer.unlock(region[0], length[0], region[1], length[1]), kResultOk);
}

std::vector<uint8_t> fetch(EmulatedSoundBuffer& buffer, uint32_t bytes) {
  std::vector<uint8_t> out(bytes, 0xEE);
  buffer.fetch(out.data(), bytes);
  return out;
}

uint32_t playCursor(EmulatedSoundBuffer& buffer) {
  uint32_t play = 0;
  buffer.getCurrentPosition(&play, nullptr);
  return play;
}

TEST(EmulatedSoundBuffer, LockGivesOneRegionOrTwoWhenTheRangeWraps) {
  EmulatedSoundBuffer& buffer = *makeBuffer(1000);
  struct Case {
    uint32_t offset, bytes, length1, length2;
  };
  for (const Case& c : {Case{0, 1000, 1000, 0}, Case{600, 400, 400, 0}, Case{800, 400, 200, 200},
                        Case{999, 1000, 1, 999}}) {
    void* region1 = nullptr;
    void* region2 = nullptr;
    uint32_t length1 = 0, length2 = 0;
    ASSERT_EQ(buffer.lock(c.offset, c.bytes, &region1, &length1, &region2, &length2, 0), kResultOk);
    EXPECT_EQ(length1, c.length1) << c.offset;
    EXPECT_EQ(length2, c.length2) << c.offset;
    EXPECT_EQ(region2 == nullptr, c.length2 == 0) << c.offset;
    if (region2) {
      EXPECT_EQ(static_cast<uint8_t*>(region1) - static_cast<uint8_t*>(region2), c.offset);
    }
    EXPECT_EQ(buffer.unlock(region1, length1, region2, length2), kResultOk);
  }
  void* region1;
  void* region2;
  uint32_t length1, length2;
  for (auto [offset, bytes] : {std::pair{1000u, 4u}, std::pair{0u, 0u}, std::pair{0u, 1001u}}) {
    EXPECT_LT(buffer.lock(offset, bytes, &region1, &length1, &region2, &length2, 0), 0) << offset << " " << bytes;
  }
  uint8_t foreign[4];
  EXPECT_LT(buffer.unlock(foreign, 4, nullptr, 0), 0);
}

TEST(EmulatedSoundBuffer, CardPlaysCommittedBytesRoundAndRoundOnlyWhilePlaying) {
  EmulatedSoundBuffer& buffer = *makeBuffer(8);
  write(buffer, 6, {1, 2, 3, 4});  // wraps: 1 2 at 6..7, 3 4 at 0..1
  EXPECT_EQ(fetch(buffer, 4), std::vector<uint8_t>(4, 0)) << "stopped: silence";
  EXPECT_EQ(playCursor(buffer), 0u);

  ASSERT_EQ(buffer.setCurrentPosition(5), kResultOk);
  ASSERT_EQ(buffer.play(0, 0, kPlayLooping), kResultOk);
  EXPECT_EQ(fetch(buffer, 4), (std::vector<uint8_t>{0, 1, 2, 3}));
  EXPECT_EQ(playCursor(buffer), 1u);
  // Nothing new was written: the card replays the ring (an underrun), even past a full turn.
  EXPECT_EQ(fetch(buffer, 11), (std::vector<uint8_t>{4, 0, 0, 0, 0, 1, 2, 3, 4, 0, 0}));
  EXPECT_EQ(playCursor(buffer), 4u);

  ASSERT_EQ(buffer.stop(), kResultOk);
  EXPECT_EQ(fetch(buffer, 2), std::vector<uint8_t>(2, 0));
  EXPECT_EQ(playCursor(buffer), 4u) << "a stopped card leaves the cursor alone";
  EXPECT_LT(buffer.setCurrentPosition(8), 0);
}

TEST(EmulatedSoundBuffer, WritesAreHeardOnlyAfterUnlock) {
  EmulatedSoundBuffer& buffer = *makeBuffer(8);
  buffer.play(0, 0, kPlayLooping);
  void* region1;
  void* region2;
  uint32_t length1, length2;
  ASSERT_EQ(buffer.lock(0, 4, &region1, &length1, &region2, &length2, 0), kResultOk);
  std::memset(region1, 9, length1);
  EXPECT_EQ(fetch(buffer, 4), std::vector<uint8_t>(4, 0));
  buffer.setCurrentPosition(0);
  ASSERT_EQ(buffer.unlock(region1, length1, region2, length2), kResultOk);
  EXPECT_EQ(fetch(buffer, 4), std::vector<uint8_t>(4, 9));
}

// A writer that keeps at most an eighth of the buffer ahead of the play cursor, in
// 400-byte blocks that straddle the end of a ring of 2205 frames, while a card thread
// fetches as fast as it can, so it overtakes the writer again and again. Every frame
// it plays must be primed silence or a frame committed at that ring position: whole,
// not torn, not misplaced (and, under the thread sanitizer, no data race).
TEST(EmulatedSoundBuffer, CardThreadPlaysOnlyWholeCommittedFrames) {
  constexpr uint32_t kBytes = 8820;
  constexpr uint32_t kFrames = kBytes / 4;
  constexpr uint32_t kFetchBytes = 256;
  constexpr uint32_t kBlocks = 300;
  EmulatedSoundBuffer& buffer = *makeBuffer(kBytes, kFetchBytes);
  buffer.play(0, 0, kPlayLooping);

  std::atomic<bool> writing{true};
  std::vector<uint32_t> played;  // frames as the card saw them
  std::vector<uint32_t> positions;
  std::thread card([&] {
    std::vector<uint8_t> chunk(kFetchBytes);
    while (writing.load()) {
      const uint32_t start = playCursor(buffer) / 4;
      buffer.fetchFollowingWriter(chunk.data(), kFetchBytes, 10000000);
      for (uint32_t i = 0; i < kFetchBytes / 4; ++i) {
        uint32_t frame;
        std::memcpy(&frame, chunk.data() + 4 * i, 4);
        played.push_back(frame);
        positions.push_back((start + i) % kFrames);
      }
      std::this_thread::yield();
    }
  });

  uint32_t writeOffset = 0;
  uint32_t frameNumber = 0;
  for (uint32_t block = 0; block < kBlocks;) {
    const uint32_t play = playCursor(buffer);
    const uint32_t distance = writeOffset >= play ? writeOffset - play : writeOffset + kBytes - play;
    if (distance >= kBytes / 8) {
      std::this_thread::yield();
      continue;
    }
    std::vector<uint8_t> bytes(400);
    for (uint32_t i = 0; i < 100; ++i, ++frameNumber) {
      const uint32_t value = frameNumber + 1;  // the frame's number, never 0
      std::memcpy(bytes.data() + 4 * i, &value, 4);
    }
    write(buffer, writeOffset, bytes);
    writeOffset = (writeOffset + 400) % kBytes;
    ++block;
  }
  writing.store(false);
  card.join();

  ASSERT_FALSE(played.empty());
  for (size_t i = 0; i < played.size(); ++i) {
    if (played[i] == 0) continue;
    ASSERT_LE(played[i], frameNumber) << "frame " << i;
    ASSERT_EQ((played[i] - 1) % kFrames, positions[i]) << "frame " << i << " played at the wrong place";
  }
}

// The card with a server buffer behind it, against a writer that keeps the rule (at
// most an eighth of the buffer ahead of the play cursor, 400-byte blocks straddling
// the end of the ring) but is slow: it pauses now and then for longer than the card
// takes to drain what it wrote. The card asks for more than the eighth at a time and
// as fast as it can, so a card that did not wait would overtake the writer at once.
// It must play every written frame exactly once, in order, with no primed silence
// (it waits for the first block too) and nothing old.
TEST(EmulatedSoundBuffer, PatientCardPlaysEveryFrameOnceInOrderBehindASlowWriter) {
  constexpr uint32_t kBytes = 8820;
  constexpr uint32_t kFetchBytes = 2000;  // more than kBytes / 8
  constexpr uint32_t kBlocks = 200;
  EmulatedSoundBuffer& buffer = *makeBuffer(kBytes, kFetchBytes);
  buffer.play(0, 0, kPlayLooping);

  std::atomic<bool> writing{true};
  std::vector<uint32_t> played;
  std::thread card([&] {
    std::vector<uint8_t> chunk(kFetchBytes);
    while (writing.load()) {
      buffer.fetchFollowingWriter(chunk.data(), kFetchBytes, 10000000);
      for (uint32_t i = 0; i < kFetchBytes / 4; ++i) {
        uint32_t frame;
        std::memcpy(&frame, chunk.data() + 4 * i, 4);
        played.push_back(frame);
      }
    }
  });

  uint32_t writeOffset = 0;
  uint32_t frameNumber = 0;
  for (uint32_t block = 0; block < kBlocks;) {
    const uint32_t play = playCursor(buffer);
    const uint32_t distance = writeOffset >= play ? writeOffset - play : writeOffset + kBytes - play;
    if (distance >= kBytes / 8) {
      std::this_thread::yield();
      continue;
    }
    std::vector<uint8_t> bytes(400);
    for (uint32_t i = 0; i < 100; ++i) {
      const uint32_t value = ++frameNumber;
      std::memcpy(bytes.data() + 4 * i, &value, 4);
    }
    write(buffer, writeOffset, bytes);
    writeOffset = (writeOffset + 400) % kBytes;
    ++block;
    if (block % 7 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  // Let the card take the last blocks, then end it: a stopped buffer ends a wait at once.
  while (playCursor(buffer) != writeOffset) std::this_thread::yield();
  writing.store(false);
  buffer.stop();
  card.join();

  ASSERT_GE(played.size(), frameNumber);
  for (uint32_t i = 0; i < frameNumber; ++i) ASSERT_EQ(played[i], i + 1) << "frame " << i;
  for (size_t i = frameNumber; i < played.size(); ++i) ASSERT_EQ(played[i], 0u) << "after the stop";
}

// Where nothing is committed ahead, the card waits its patience out and then plays
// on as a looping buffer does (the writer may be gone); a stop ends the wait at once.
TEST(EmulatedSoundBuffer, PatientCardPlaysOnAfterItsPatienceAndStopsWaitingWhenStopped) {
  EmulatedSoundBuffer& buffer = *makeBuffer(8);
  write(buffer, 0, {1, 2, 3, 4, 5, 6, 7, 8});  // commit end 0: nothing ahead of cursor 0
  buffer.play(0, 0, kPlayLooping);
  EXPECT_EQ(buffer.committedAhead(), 0u);
  std::vector<uint8_t> out(6, 0xEE);
  const auto started = std::chrono::steady_clock::now();
  buffer.fetchFollowingWriter(out.data(), 6, 20000);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(20));
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(playCursor(buffer), 6u);
  EXPECT_EQ(buffer.committedAhead(), 2u) << "the ring's old bytes up to the commit end";

  // The writer commits two bytes at 0: four bytes (6, 7, 0, 1) now lie ahead of the
  // cursor; the card takes them and waits for the other four.
  write(buffer, 0, {9, 9});
  std::atomic<bool> returned{false};
  std::thread card([&] {
    std::vector<uint8_t> more(8);
    buffer.fetchFollowingWriter(more.data(), 8, 60000000);
    returned.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(returned.load()) << "the card waits for bytes not yet written";
  buffer.stop();
  card.join();
  EXPECT_TRUE(returned.load());
}

// True once `wait` has returned on a thread of its own; false when it is still
// waiting after 20 s (its own time-out is a minute), after which it is left behind.
bool returns(const std::function<void()>& wait) {
  auto returned = std::make_shared<std::atomic<bool>>(false);
  std::thread([wait, returned] {
    wait();
    returned->store(true);
  }).detach();
  for (int i = 0; i < 2000 && !returned->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return returned->load();
}

// Every move of the play cursor raises the count and ends a wait for it; a card that
// does not move the cursor (stopped, or asked for nothing) leaves the count alone.
TEST(EmulatedSoundBuffer, EveryPlayCursorMoveIsSignalled) {
  constexpr uint32_t kMinute = 60000000;
  EmulatedSoundBuffer& buffer = *makeBuffer(8);
  const struct {
    const char* what;
    std::function<void()> act;
    uint32_t moves;
  } steps[] = {
      {"fetch while stopped", [&] { fetch(buffer, 4); }, 0},
      {"set position", [&] { buffer.setCurrentPosition(4); }, 1},
      {"play", [&] { buffer.play(0, 0, kPlayLooping); }, 0},
      {"fetch", [&] { fetch(buffer, 4); }, 1},
      {"fetch nothing", [&] { fetch(buffer, 0); }, 0},
      {"fetch following the writer", [&] {
         write(buffer, 0, {1, 2, 3, 4});
         std::vector<uint8_t> out(4);
         buffer.fetchFollowingWriter(out.data(), 4, kMinute);
       }, 1},
  };
  for (const auto& step : steps) {
    const uint32_t before = playCursorMoves();
    step.act();
    EXPECT_EQ(playCursorMoves() - before, step.moves) << step.what;
  }
  // A wait with a stale count returns at once; a fresh one when the cursor moves.
  EXPECT_TRUE(returns([] { waitForPlayCursorMove(playCursorMoves() - 1, kMinute); }));
  std::atomic<bool> waiting{false};
  const uint32_t seen = playCursorMoves();
  std::thread card([&] {
    while (!waiting.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fetch(buffer, 4);
  });
  EXPECT_TRUE(returns([&waiting, seen] {
    waiting.store(true);
    waitForPlayCursorMove(seen, kMinute);
  }));
  card.join();
}

}  // namespace
