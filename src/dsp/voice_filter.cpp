#include "dsp/voice_filter.h"

void BiquadSection::processBlock(StereoBuffer, StereoBuffer, float) {}
void VoiceFilter::computeCoefficients(BiquadSection&, const Voice&, int32_t) const {}
