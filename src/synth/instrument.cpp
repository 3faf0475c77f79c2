#include "synth/instrument.h"

#include "synth/module_set.h"
#include "synth/voice.h"

// Placeholder until the instrument core lands: a silent instrument.
Instrument::Instrument() {
  moduleSetCount = 1;
  moduleSets[0] = new ModuleSet();
}

void Instrument::render(StereoBuffer) {}
void Instrument::noteOn(uint8_t, uint8_t) {}
void Instrument::noteOff(uint8_t) {}
ParameterBlock& Instrument::parameters() { return moduleSets[0]->parameters; }
