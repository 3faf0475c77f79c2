// Start, stop and restart of the sequencer thread while it plays, for the race
// detector (run this suite in the ThreadSanitizer build): with the offline layer,
// whose buffer never lags, and with the Linux layer's emulated looping buffer fed
// by a card thread of its own, as the audio backend's callback feeds it. With that
// buffer the sequencer waits either 1 ms at a time or until the card signals a move
// of the play cursor (the Linux player's way); either way, with a slow sequencer or a
// late card too, the card plays exactly the bytes an offline render gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "app/builtin_data.h"
#include "app/engine.h"
#include "app/run_program.h"
#include "app/song_player.h"
#include "audio/audio_device.h"
#include "audio/direct_sound_device.h"
#include "platform/linux/emulated_sound_buffer.h"
#include "platform/linux/play_cursor_signal.h"
#ifdef HARDENING_SDL_LAYER
#include <cstdlib>

#include "platform/linux/linux_platform.h"
#endif
#include "platform/offline/offline_platform.h"
#include "song/preset_table.h"
#include "synth/instrument.h"

namespace {

// The device's frame count, published by the sequencer thread after every block.
std::atomic<int64_t> framesSeen{0};
void publishFrames(void* player, int32_t track, int32_t, int32_t, float) {
  if (track == -1) framesSeen = static_cast<SongPlayer*>(player)->device->framesWritten();
}

void pause(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

void destroy(SongPlayer* player) {
  player->stopSequencer();
  if (player->sequencerThread != nullptr) player->platform.joinThread(player->sequencerThread);
  delete player->engine;
  delete player->device;
  releaseDecodedSong(player->song);
  delete player;
}

// Stops and starts a playing sequencer again and again; the song and the presets
// are reloaded in between, as decodeSong and applyPresets stop it themselves.
void startStopRestart(SongPlayer& player, const uint8_t* presets) {
  player.observer = &publishFrames;
  player.observerData = &player;
  for (int round = 0; round < 4; ++round) {
    player.startSequencer();
    EXPECT_TRUE(player.running);
    pause(40);
    player.startSequencer();  // already running: nothing happens
    player.stopSequencer();
    EXPECT_FALSE(player.running);
    player.stopSequencer();  // already stopped: nothing happens
    player.startSequencer();  // continues where the tracks stand
    // and renders again (start counts the frames from 0)
    framesSeen = 0;
    for (int wait = 0; wait < 3000 && framesSeen == 0; ++wait) pause(1);
    EXPECT_GT(framesSeen, 0) << "round " << round;
    pause(30);
    if (round % 2 == 0) {
      player.applyPresets(presets);  // stops the sequencer first
    } else {
      player.decodeSong(builtinSongImage);
    }
    EXPECT_FALSE(player.running);
  }
  // A thread that ends by itself: looping off and a short run to the end.
  player.loopEnabled = false;
  player.startSequencer();
  pause(20);
  player.stopSequencer();
}

TEST(SequencerThreads, StartStopRestartWithTheOfflineLayer) {
  setOfflineSink(nullptr);
  SongPlayer* player = createPlayer(offlinePlatform());
  loadAndOpen(*player, builtinSongImage, builtinPresetTable);
  startStopRestart(*player, builtinPresetTable);
  destroy(player);
}

// The Linux layer's buffer with a card thread that fetches 1024 frames per
// callback at the pace of a sound card. A patient card waits for the writer as the
// player's callback does and keeps what it played while the buffer played; every
// lateEvery-th callback of it comes lateMilliseconds late (and the next ones catch up).
struct Card {
  static inline Card* current = nullptr;
  EmulatedSoundBuffer* buffer = nullptr;
  std::atomic<bool> quit{false};
  std::thread thread;
  bool patient = false;
  int lateEvery = 0;
  int lateMilliseconds = 0;
  std::vector<uint8_t> played;           // card thread only, until joined
  std::atomic<std::size_t> playedBytes{0};

  void run() {
    std::vector<uint8_t> out(4096);
    auto next = std::chrono::steady_clock::now();
    for (int callback = 1; !quit; ++callback) {
      if (!patient) {
        buffer->fetch(out.data(), static_cast<uint32_t>(out.size()));
      } else if (buffer->playing()) {
        buffer->fetchFollowingWriter(out.data(), static_cast<uint32_t>(out.size()), 60000000);
        played.insert(played.end(), out.begin(), out.end());
        playedBytes = played.size();
      }
      next += std::chrono::microseconds(1024 * 1000000 / 44100);
      if (lateEvery > 0 && callback % lateEvery == 0) pause(lateMilliseconds);
      std::this_thread::sleep_until(next);
    }
  }
};

class EmulatedSystem final : public SoundSystem {
 public:
  HResult setCooperativeLevel(void*, uint32_t) override { return kResultOk; }
  HResult createSoundBuffer(const BufferDescription& description, SoundBuffer** out) override {
    auto* buffer = new EmulatedSoundBuffer(description.bufferBytes, 4096, nullptr, &released, nullptr);
    Card::current->buffer = buffer;
    Card::current->thread = std::thread(&Card::run, Card::current);
    *out = buffer;
    return kResultOk;
  }
  void release() override {}
  static void released(void*, EmulatedSoundBuffer*) {}
};

EmulatedSystem emulatedSystem;

// How the sequencer waits while it is far enough ahead of the emulated buffer's cursor.
enum class Waiting { everyMillisecond, forCursorMoves };

// The offline layer with the emulated buffer; the sequencer waits as `waiting` says.
Platform emulatedPlatform(Waiting waiting) {
  Platform platform = offlinePlatform();
  platform.createSoundSystem = [](SoundSystem** out) -> HResult {
    *out = &emulatedSystem;
    return kResultOk;
  };
  if (waiting == Waiting::forCursorMoves) {
    platform.playCursorMoves = playCursorMoves;
    platform.waitForPlayCursor = waitForPlayCursorMove;
  }
  return platform;
}

TEST(SequencerThreads, StartStopRestartWithTheLinuxLayersEmulatedBuffer) {
  for (Waiting waiting : {Waiting::everyMillisecond, Waiting::forCursorMoves}) {
    SCOPED_TRACE(waiting == Waiting::forCursorMoves ? "waiting for cursor moves" : "waiting 1 ms at a time");
    Card card;
    Card::current = &card;
    const Platform platform = emulatedPlatform(waiting);
    SongPlayer* player = createPlayer(platform);
    loadAndOpen(*player, builtinSongImage, builtinPresetTable);
    ASSERT_NE(card.buffer, nullptr);
    startStopRestart(*player, builtinPresetTable);
    card.quit = true;
    card.thread.join();
    destroy(player);
    Card::current = nullptr;
  }
}

// On the sequencer thread after every block or wait: how far the write offset lies
// ahead of the play cursor (never more than an eighth of the buffer and the block
// just written), and every 100th block a stop of `milliseconds` (longer than the card
// takes to drain what lies ahead, so the card waits for the sequencer).
struct SequencerWatch {
  DirectSoundDevice* device = nullptr;
  int milliseconds = 0;
  int blocks = 0;
  uint32_t farthestAhead = 0;
};
void watchSequencer(void* data, int32_t track, int32_t, int32_t, float) {
  if (track != -1) return;
  auto& watch = *static_cast<SequencerWatch*>(data);
  uint32_t play = 0;
  watch.device->soundBuffer->getCurrentPosition(&play, nullptr);
  const uint32_t offset = watch.device->writeOffset;
  const uint32_t bytes = watch.device->bufferBytes;
  watch.farthestAhead = std::max(watch.farthestAhead, offset >= play ? offset - play : offset + bytes - play);
  if (watch.milliseconds > 0 && ++watch.blocks % 100 == 0) pause(watch.milliseconds);
}

// The first `frames` frames the player writes, rendered offline (the buffer never lags).
std::vector<uint8_t> offlineRender(int64_t frames) {
  PcmCapture capture;
  setOfflineSink(&capture);
  SongPlayer* player = createPlayer(offlinePlatform());
  loadAndOpen(*player, builtinSongImage, builtinPresetTable);
  setOfflineSink(nullptr);
  player->observer = &publishFrames;
  player->observerData = player;
  framesSeen = 0;
  player->startSequencer();
  while (framesSeen < frames) pause(1);
  player->stopSequencer();
  destroy(player);
  return capture.bytes;
}

// The sequencer against a patient card, waiting either way, with a steady card, a slow
// sequencer, and a card whose callbacks now and then come later than the sequencer's
// longest wait for a cursor move: the sequencer keeps the write-ahead limit, and the
// card plays exactly the offline render's bytes, from the first block on. (A wait the
// two sides spent waiting for each other would hang here until the card's patience of
// a minute ran out, then break the bytes.)
TEST(SequencerThreads, PatientCardPlaysTheOfflineBytesHoweverTheSequencerWaits) {
  constexpr int64_t kFrames = 44100;  // 1 s
  const std::vector<uint8_t> reference = offlineRender(kFrames);
  ASSERT_GE(reference.size(), kFrames * 4);
  struct Case {
    const char* name;
    Waiting waiting;
    int slowSequencerMilliseconds, lateEvery, lateMilliseconds;
  };
  const Case cases[] = {
      {"1 ms waits, steady card", Waiting::everyMillisecond, 0, 0, 0},
      {"1 ms waits, slow sequencer", Waiting::everyMillisecond, 150, 0, 0},
      {"cursor waits, steady card", Waiting::forCursorMoves, 0, 0, 0},
      {"cursor waits, slow sequencer", Waiting::forCursorMoves, 150, 0, 0},
      {"cursor waits, late card", Waiting::forCursorMoves, 0, 12, 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Card card;
    card.patient = true;
    card.lateEvery = c.lateEvery;
    card.lateMilliseconds = c.lateMilliseconds;
    Card::current = &card;
    const Platform platform = emulatedPlatform(c.waiting);
    SongPlayer* player = createPlayer(platform);
    loadAndOpen(*player, builtinSongImage, builtinPresetTable);
    ASSERT_NE(card.buffer, nullptr);
    auto* device = static_cast<DirectSoundDevice*>(player->device);
    SequencerWatch watch{device, c.slowSequencerMilliseconds};
    player->observer = &watchSequencer;
    player->observerData = &watch;
    player->startSequencer();
    while (card.playedBytes < kFrames * 4) pause(5);
    player->stopSequencer();  // stops the buffer: the card's wait ends at once
    EXPECT_LE(watch.farthestAhead, device->bufferBytes / 8 + DirectSoundDevice::kBlockBytes);
    card.quit = true;
    card.thread.join();
    destroy(player);
    Card::current = nullptr;
    ASSERT_GE(card.played.size(), kFrames * 4);
    const auto firstDifference =
        std::mismatch(reference.begin(), reference.begin() + kFrames * 4, card.played.begin()).first;
    EXPECT_EQ(firstDifference - reference.begin(), kFrames * 4) << "first differing byte";
  }
}

#ifdef HARDENING_SDL_LAYER
// The Linux layer as the player uses it: SDL's audio thread as the card, here through
// SDL's file driver into /dev/null, paced in real time.
TEST(SequencerThreads, StartStopRestartWithTheLinuxLayerThroughSdl) {
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
  SongPlayer* player = createPlayer(linuxPlatform());
  loadAndOpen(*player, builtinSongImage, builtinPresetTable);
  if (static_cast<DirectSoundDevice*>(player->device)->soundBuffer == nullptr) {
    destroy(player);
    GTEST_SKIP() << "SDL audio did not open";
  }
  startStopRestart(*player, builtinPresetTable);
  destroy(player);
}
#endif

}  // namespace
