// Phaser effect of the instrument effect chain (placeholder until the effect lands).
#pragma once
#include <cstdint>

#include "audio/stereo_buffer.h"

class ModuleSet;

struct PhaserState {};

class Phaser {
 public:
  explicit Phaser(ModuleSet& owner) : owner(owner) {}

  ModuleSet& owner;
};
