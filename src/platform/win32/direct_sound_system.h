// The sound system over the real DirectSound 8: IDirectSound8 for the default
// playback device and one IDirectSoundBuffer, each call passed through as is.
#pragma once
#include "audio/sound_buffer.h"

// DirectSoundCreate8 for the default device; the result code is DirectSound's.
HResult createDirectSoundSystem(SoundSystem** out);
