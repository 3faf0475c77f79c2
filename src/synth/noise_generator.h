// White or pink noise from the shared noise table. The read position and the
// pink filter belong to the module: all voices of an instrument share one stream.
#pragma once
#include <cstdint>

#include "base/stereo_buffer.h"

class ModuleSet;
struct Voice;

class NoiseGenerator {
 public:
  static constexpr int32_t kOff = 0;
  static constexpr int32_t kWhite = 1;
  static constexpr int32_t kPink = 2;  // 3..6 sound as nothing

  explicit NoiseGenerator(ModuleSet& owner);  // the first one builds the noise table

  bool noiseSilent(const Voice& voice) const;
  // Adds 256 frames into block; false for type 0.
  bool renderNoise(float noiseLevelMemory[2], const Voice& voice, StereoBuffer block);

  uint32_t readPosition = 0;
  float pinkState[7] = {};  // b0..b6
  ModuleSet& owner;

 private:
  void renderWhite(StereoBuffer block, float leftLevel, float leftIncrement, float rightLevel,
                   float rightIncrement);
  void renderPink(StereoBuffer block, float leftLevel, float leftIncrement, float rightLevel, float rightIncrement);
  // One step of the pink filter on the next table entry.
  double nextPink();
};
