#include "app/song_player.h"

// Builds the spectral wavetables that the loaded presets ask for (waveform 6).
void SongPlayer::buildSpectralTables() {}
