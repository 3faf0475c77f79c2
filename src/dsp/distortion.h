// Distortion effect of the instrument effect chain (placeholder until the effect lands).
#pragma once
#include <cstdint>

#include "audio/stereo_buffer.h"

class ModuleSet;

struct DistortionState {};

class Distortion {
 public:
  explicit Distortion(ModuleSet& owner) : owner(owner) {}

  ModuleSet& owner;
};
