// Delay: a stereo feedback echo with its own time per channel and a shared feedback.
#pragma once
#include <cstdint>

#include "base/stereo_buffer.h"

// The lines are created by the first settings update and released with the state.
struct DelayState {
  DelayState() = default;
  DelayState(const DelayState&) = delete;
  DelayState& operator=(const DelayState&) = delete;
  ~DelayState();

  float* leftLine = nullptr;
  float* rightLine = nullptr;
  uint32_t leftWrite = 0;
  uint32_t rightWrite = 0;
  uint32_t leftRead = 0;
  uint32_t rightRead = 0;
  uint32_t lineLength = 0;  // frames per line: 0, then 4 seconds
};

// The delay's settings for one block.
struct DelaySettings {
  int32_t leftTime = 0;   // ms, 0..1000
  int32_t rightTime = 0;  // ms, 0..1000
  float feedback = 0.0f;
};

class Delay {
 public:
  // Stores the sample rate; creates the lines (and resets the positions) when
  // their length changes, which happens on the first call only.
  void updateSettings(DelayState& state, int32_t sampleRate);
  // updateSettings at start-up, with the part of the lines the given times use made
  // resident, so that playing does not stop to fault pages in.
  void prepare(DelayState& state, int32_t sampleRate, const DelaySettings& settings);
  // destination = source plus echoes, 256 frames; source is not modified.
  void run(StereoBuffer destination, StereoBuffer source, DelayState& state, const DelaySettings& settings) const;

  int32_t sampleRate = 0;

 private:
  uint32_t activeLength(int32_t time) const;  // frames of a channel's delay time
};
