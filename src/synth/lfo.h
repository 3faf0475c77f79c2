// Block-rate low-frequency oscillator; LFOs 2..4 may add to or multiply the one before.
#pragma once
#include <cstdint>

class ModuleSet;

class Lfo {
 public:
  Lfo(ModuleSet& owner, int32_t index) : moduleSet(owner), index(index) {}

  // The output for the block at lfoTime seconds; previous is the output of the LFO before.
  float evaluate(float lfoTime, float previous) const;

  ModuleSet& moduleSet;
  int32_t index;
};
