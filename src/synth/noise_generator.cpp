#include "synth/noise_generator.h"

NoiseGenerator::NoiseGenerator(ModuleSet& owner) : owner(owner) {}
bool NoiseGenerator::noiseSilent(const Voice&) const { return true; }
bool NoiseGenerator::renderNoise(float[2], const Voice&, StereoBuffer) { return false; }
