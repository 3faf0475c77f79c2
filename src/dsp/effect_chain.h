// Flanger, phaser, distortion, delay and reverb, in that order, each only while on.
#pragma once
#include <cstdint>

#include "base/stereo_buffer.h"

class ModuleSet;
struct EffectState;

void runEffectChain(ModuleSet& moduleSet, EffectState& state, StereoBuffer mix, int32_t sampleRate);
