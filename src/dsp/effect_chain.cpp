#include "dsp/effect_chain.h"

// Placeholder until the effects land: the block passes unchanged.
void runEffectChain(ModuleSet&, EffectState&, StereoBuffer, int32_t) {}
