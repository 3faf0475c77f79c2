// The settings the DSP units take for one block, read from an instrument's parameters.
#pragma once

#include "dsp/effect_chain.h"
#include "dsp/voice_filter.h"
#include "synth/parameter_block.h"

class ModuleSet;

// The on/off switches of the five effects and the settings of those that are on.
EffectChainSettings effectChainSettings(const ParameterBlock& parameters);
DelaySettings delaySettings(const ParameterBlock& parameters);
// The settings of filter slot 0..3 (low-pass, high-pass, band-pass, notch).
VoiceFilterSettings voiceFilterSettings(const ParameterBlock& parameters, int slot);

// The module set's five effects, for the chain.
EffectUnits effectUnits(ModuleSet& moduleSet);
