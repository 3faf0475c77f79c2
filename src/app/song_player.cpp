// The player's construction and its output start-up.
#include "app/song_player.h"

#include "audio/direct_sound_device.h"
#include "synth/instrument.h"

SongPlayer::SongPlayer(const Platform& platform) : platform(platform) {
  device = new DirectSoundDevice(platform);
  for (int i = 0; i < kInstrumentCount; ++i) {
    instruments[i] = new Instrument();
    instruments[i]->sampleRate = 44100;
    device->addGenerator(instruments[i], 0);
  }
}

// The result of init is not examined: after a failure the device has shown its
// message and goes on without a buffer.
void SongPlayer::openOutput() { device->init(platform.foregroundWindow(), kBufferMilliseconds); }

void SongPlayer::prepareEffects() {
  for (Instrument* instrument : instruments)
    if (instrument != nullptr) instrument->prepareEffects();
}
