// Reverb: per channel eight lowpass-feedback combs in parallel, then four allpasses
// in series, fed with the mono sum of the input (the classic public-domain design).
#pragma once
#include <cstdint>

#include "base/maths.h"
#include "base/stereo_buffer.h"

// Line lengths in frames (fixed, not scaled with the sample rate); the right
// channel's lines are 23 frames longer.
namespace reverb_tuning {
inline constexpr int32_t kCombCount = 8;
inline constexpr int32_t kAllpassCount = 4;
inline constexpr int32_t kStereoSpread = 23;
inline constexpr int32_t kCombLengths[kCombCount] = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
inline constexpr int32_t kAllpassLengths[kAllpassCount] = {556, 441, 341, 225};

constexpr int32_t totalLineLength() {
  int32_t total = 0;
  for (int32_t length : kCombLengths) total += 2 * length + kStereoSpread;
  for (int32_t length : kAllpassLengths) total += 2 * length + kStereoSpread;
  return total;
}
}  // namespace reverb_tuning

// The 24 lines, back to back: comb k left then right for k = 0..7, then allpass k
// left then right for k = 0..3. They start as zero pages, so an instrument whose
// reverb never runs never touches their 100 KB.
struct ReverbState {
  static constexpr int32_t kLineLength = reverb_tuning::totalLineLength();

  ReverbState();
  ~ReverbState();
  ReverbState(const ReverbState&) = delete;
  ReverbState& operator=(const ReverbState&) = delete;

  float* lines;  // kLineLength floats
};

struct ReverbComb {
  float filterStore = 0.0f;
  float* line = nullptr;
  int32_t length = 0;
  int32_t position = 0;

  // One frame: the delayed sample out, the lowpassed feedback plus the input in.
  float process(float input, float feedback, float damp1, float damp2) {
    const float output = maths::flush(line[position]);
    filterStore = maths::flush(output * damp2 + filterStore * damp1);
    line[position] = input + filterStore * feedback;
    if (++position >= length) position = 0;
    return output;
  }
};

struct ReverbAllpass {
  float* line = nullptr;
  int32_t length = 0;
  int32_t position = 0;

  float process(float input, float feedback) {
    const float delayed = maths::flush(line[position]);
    line[position] = input + delayed * feedback;
    if (++position >= length) position = 0;
    return delayed - input;
  }
};

// The reverb's settings for one block, each 0..1.
struct ReverbSettings {
  float roomSize = 0.0f;
  float damping = 0.0f;
  float wetLevel = 0.0f;
  float dryLevel = 0.0f;
  float width = 0.0f;
};

class Reverb {
 public:
  // Works out the filters' coefficients from the settings and links every comb and
  // allpass to its line in state.
  void updateSettings(ReverbState& state, const ReverbSettings& settings);
  // Processes the 256-frame mix in place.
  void run(StereoBuffer mix);

  float roomFeedback = 0.0f;
  float allpassFeedback = 0.5f;
  float inputGain = 0.015f;
  float damp1 = 0.0f;
  float damp2 = 0.0f;
  float wet1 = 0.0f;
  float wet2 = 0.0f;
  float dry = 0.0f;
  ReverbComb combs[2 * reverb_tuning::kCombCount] = {};  // left 0..7, then right 0..7
  ReverbAllpass allpasses[2 * reverb_tuning::kAllpassCount] = {};
};
