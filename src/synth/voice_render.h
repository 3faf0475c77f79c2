// Renders one 256-frame block of one voice: LFOs, envelopes, unison oscillators,
// noise, filters and output gain.
#pragma once
#include <cstdint>

#include "base/stereo_buffer.h"

class ModuleSet;
struct Voice;

// Adds the voice's block into `block` (zero on entry); false when nothing sounds any more.
bool renderVoice(ModuleSet& moduleSet, Voice& voice, StereoBuffer block, int32_t sampleRate);
