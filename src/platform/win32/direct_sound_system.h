// The sound system over the real DirectSound 8: IDirectSound8 for the default
// playback device and one IDirectSoundBuffer, each call passed through as is.
#pragma once
#include "audio/sound_buffer.h"

struct IDirectSound8;

// DirectSoundCreate8 for the default device; the result code is DirectSound's.
HResult createDirectSoundSystem(SoundSystem** out);

// The sound system over an IDirectSound8 it then owns (tests pass their own); null
// when out of memory.
SoundSystem* wrapDirectSound(IDirectSound8* directSound);
