#include "synth/voice_render.h"

bool renderVoice(ModuleSet&, Voice&, StereoBuffer, int32_t) { return false; }
