// Start, stop and restart of the sequencer thread while it plays, for the race
// detector (run this suite in the ThreadSanitizer build): with the offline layer,
// whose buffer never lags, and with the Linux layer's emulated looping buffer fed
// by a card thread of its own, as the audio backend's callback feeds it.
#include <gtest/gtest.h>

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
// callback at the pace of a sound card.
struct Card {
  static inline Card* current = nullptr;
  EmulatedSoundBuffer* buffer = nullptr;
  std::atomic<bool> quit{false};
  std::thread thread;

  void run() {
    std::vector<uint8_t> out(4096);
    auto next = std::chrono::steady_clock::now();
    while (!quit) {
      buffer->fetch(out.data(), static_cast<uint32_t>(out.size()));
      next += std::chrono::microseconds(1024 * 1000000 / 44100);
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

TEST(SequencerThreads, StartStopRestartWithTheLinuxLayersEmulatedBuffer) {
  Card card;
  Card::current = &card;
  Platform platform = offlinePlatform();
  platform.createSoundSystem = [](SoundSystem** out) -> HResult {
    *out = &emulatedSystem;
    return kResultOk;
  };
  SongPlayer* player = createPlayer(platform);
  loadAndOpen(*player, builtinSongImage, builtinPresetTable);
  ASSERT_NE(card.buffer, nullptr);
  startStopRestart(*player, builtinPresetTable);
  card.quit = true;
  card.thread.join();
  destroy(player);
  Card::current = nullptr;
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
