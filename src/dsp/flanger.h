// Flanger: a feedback comb whose delay (4 to 534 frames) follows a raised cosine,
// the cosine's rate swept by a triangle. Mono or stereo (a right phase of its own).
#pragma once
#include <cstdint>

#include "base/stereo_buffer.h"

struct FlangerState {
  static constexpr int32_t kLineLength = 4096;

  FlangerState();
  ~FlangerState();
  FlangerState(const FlangerState&) = delete;
  FlangerState& operator=(const FlangerState&) = delete;

  int32_t writePosition = 0;
  // n, frames since the rate factor last changed. 64 bits: it grows for as long as
  // the sweep speed is 0, and 32 bits would overflow after 13.5 hours.
  int64_t framesSinceRateChange = 0;
  int32_t sweepDirection = 0;         // 0 rising, 1 falling
  float sweep = 0.0f;                 // s
  // kLineLength floats each, zero pages until the flanger first runs.
  float* leftLine;
  float* rightLine;
  float leftPhase = 0.0f;  // radians; whole cycles are taken off from 512 rad
  float lastRate = 0.0f;   // v*
  float rightPhase = 0.0f;
};

// The flanger's settings for one block.
struct FlangerSettings {
  float sweepSpeed = 0.0f;  // 0..1; the sweep moves by 25.6 x speed per frame
  float sweepUpperLimit = 0.0f;
  float depth = 0.0f;
  float feedback = 0.0f;
  bool stereo = false;  // a right phase of its own
};

class Flanger {
 public:
  // Processes the 256-frame mix in place.
  void run(StereoBuffer mix, FlangerState& state, const FlangerSettings& settings) const;

  float sampleRate = 44100.0f;  // stored by the effect chain before every run
};
