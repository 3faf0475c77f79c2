// Flanger effect of the instrument effect chain (placeholder until the effect lands).
#pragma once
#include <cstdint>

#include "audio/stereo_buffer.h"

class ModuleSet;

struct FlangerState {};

class Flanger {
 public:
  explicit Flanger(ModuleSet& owner) : owner(owner) {}

  ModuleSet& owner;
};
