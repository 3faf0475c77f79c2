#include "synth/oscillator.h"

Oscillator::Oscillator(ModuleSet& owner, int32_t index) : owner(owner), index(index), parameterBase(23 * index) {}
bool Oscillator::isSilent(const OscillatorState&, const Voice&) const { return true; }
void Oscillator::preparePass(OscillatorState&, const Voice&, Channel, float, float) const {}
bool Oscillator::renderPass(OscillatorState&, float*, int32_t) { return false; }
void Oscillator::finishPass(OscillatorState&, Channel) {}
void Oscillator::resetPhases(OscillatorState&) const {}
