// Renders one 256-frame block of one voice: LFOs, envelopes, unison oscillators,
// noise, filters and output gain.
#pragma once
#include <cstdint>

#include "base/stereo_buffer.h"

class ModuleSet;
struct Voice;

// Adds the voice's block into `block` (zero on entry); false when nothing sounds any more.
bool renderVoice(ModuleSet& moduleSet, Voice& voice, StereoBuffer block, int32_t sampleRate);

// renderVoice in two halves, so that several voices' filters can run side by side.
// First the block up to the filters (modulation sources, oscillators, noise): false when
// nothing sounds any more, and then the voice is done for this block.
bool renderVoiceSources(ModuleSet& moduleSet, Voice& voice, StereoBuffer block, int32_t sampleRate);
// Then the filters and output gain of `count` (1..laneVoices()) voices of this module
// set whose sources sounded, each voice's block as one voice at a time would leave it.
void finishVoices(ModuleSet& moduleSet, Voice* const* voices, const StereoBuffer* blocks, int count,
                  int32_t sampleRate);
