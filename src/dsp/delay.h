// Delay effect of the instrument effect chain (placeholder until the effect lands).
#pragma once
#include <cstdint>

#include "audio/stereo_buffer.h"

class ModuleSet;

struct DelayState {};

class Delay {
 public:
  explicit Delay(ModuleSet& owner) : owner(owner) {}

  ModuleSet& owner;
};
