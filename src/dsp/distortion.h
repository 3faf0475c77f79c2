// Distortion: hard clip, tanh or sine shaping with sample hold and bit reduction,
// or a power-curve waveshaper read from a 32768-entry table.
#pragma once
#include <cstdint>

#include "base/stereo_buffer.h"

struct DistortionState {
  float heldLeft = 0.0f;
  float heldRight = 0.0f;
  int32_t holdCounter = 0;  // frames since the held values were taken
};

// The distortion's settings for one block, each 0..1.
struct DistortionSettings {
  float mode = 0.0f;  // below 0.25 hard clip, below 0.5 tanh, below 0.75 sine, else the table
  float drive = 0.0f;
  float resolution = 0.0f;
  float hold = 0.0f;
};

class Distortion {
 public:
  static constexpr int32_t kTableSize = 32768;

  // Processes the 256-frame mix in place.
  void run(StereoBuffer mix, DistortionState& state, const DistortionSettings& settings);
  // table[i] = (i / 32768)^exponent * drive^exponent.
  void buildTable(float exponent, float drive);
  // The table mode on one block, in place.
  void shapeFromTable(StereoBuffer mix) const;

  bool tableValid = false;  // a new module has no table: the first run builds it
  float tableExponent = 0.0f;
  float tableDrive = 0.0f;
  // Set when every entry equals (float)i * tableSlope, checked entry by entry when the
  // table is built (typically exponent 1): the entries are then computed, not read.
  bool tableLinear = false;
  float tableSlope = 0.0f;
  // Left unset at construction (buildTable writes every entry before anything reads
  // one), so that the 128 KB of a module that never uses the table stay untouched.
  float table[kTableSize];
};
