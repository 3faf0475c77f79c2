// Reverb effect of the instrument effect chain (placeholder until the effect lands).
#pragma once
#include <cstdint>

#include "audio/stereo_buffer.h"

class ModuleSet;

struct ReverbState {};

class Reverb {
 public:
  explicit Reverb(ModuleSet& owner) : owner(owner) {}

  ModuleSet& owner;
};
