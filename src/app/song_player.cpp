// The player's construction and its start-up steps, on the engine face.
#include "app/song_player.h"

#include "app/engine.h"
#include "audio/direct_sound_device.h"

SongPlayer::SongPlayer(const Platform& platform) : Sequencer(platform) {
  device = new DirectSoundDevice(platform);
  engine = new Engine();
  target = engine;
  for (int i = 0; i < kInstrumentCount; ++i) {
    instruments[i] = engine->instrument(i);
    device->addGenerator(instruments[i], 0);
  }
}

void SongPlayer::applyPresets(const uint8_t* table) {
  stopSequencer();
  engine->applyPresets(table);
}

// The result of init is not examined: after a failure the device has shown its
// message and goes on without a buffer.
void SongPlayer::openOutput() { device->init(platform.foregroundWindow(), kBufferMilliseconds); }

void SongPlayer::buildSpectralTables() { engine->buildSpectralTables(); }

void SongPlayer::prepareEffects() { engine->prepareEffects(); }
