#include "dsp/reverb.h"

#include "synth/module_set.h"

namespace {

constexpr int32_t kFrames = 256;
constexpr int kRoomSize = 225;
constexpr int kDamping = 226;
constexpr int kWet = 227;
constexpr int kDry = 228;
constexpr int kWidth = 229;

using namespace reverb_tuning;

}  // namespace

void Reverb::updateSettings(ReverbState& state) {
  const ParameterBlock& parameters = owner.parameters;
  roomFeedback = parameters.getValue(kRoomSize) * 0.28f + 0.7f;
  damp1 = parameters.getValue(kDamping) * 0.4f;
  damp2 = 1.0f - damp1;
  const float wet = parameters.getValue(kWet) * 3.0f;
  dry = parameters.getValue(kDry) * 2.0f;
  const float width = parameters.getValue(kWidth);
  wet1 = (wet * (width + 1.0f)) / 2.0f;
  wet2 = (wet * (1.0f - width)) / 2.0f;
  inputGain = 0.015f;

  float* line = state.lines;
  for (int32_t k = 0; k < kCombCount; ++k) {
    for (int32_t channel = 0; channel < 2; ++channel) {
      ReverbComb& comb = combs[channel * kCombCount + k];
      comb.line = line;
      comb.length = kCombLengths[k] + channel * kStereoSpread;
      line += comb.length;
    }
  }
  for (int32_t k = 0; k < kAllpassCount; ++k) {
    for (int32_t channel = 0; channel < 2; ++channel) {
      ReverbAllpass& allpass = allpasses[channel * kAllpassCount + k];
      allpass.line = line;
      allpass.length = kAllpassLengths[k] + channel * kStereoSpread;
      line += allpass.length;
    }
  }
}

// Filter pair by filter pair over the whole block: each frame still sums its combs in
// the order 0..7 and runs its allpasses in the order 0..3, so the result is the same as
// running all filters frame by frame. Working on copies lets the compiler keep each
// filter's state in registers, and the left and right filters of a pair overlap.
void Reverb::run(StereoBuffer mix) {
  float input[kFrames];
  float outLeft[kFrames] = {};
  float outRight[kFrames] = {};
  for (int32_t n = 0; n < kFrames; ++n) input[n] = (mix.right[n] + mix.left[n]) * inputGain;

  for (int32_t k = 0; k < kCombCount; ++k) {
    ReverbComb left = combs[k], right = combs[kCombCount + k];
    for (int32_t n = 0; n < kFrames; ++n) {
      outLeft[n] += left.process(input[n], roomFeedback, damp1, damp2);
      outRight[n] += right.process(input[n], roomFeedback, damp1, damp2);
    }
    combs[k] = left;
    combs[kCombCount + k] = right;
  }
  for (int32_t k = 0; k < kAllpassCount; ++k) {
    ReverbAllpass left = allpasses[k], right = allpasses[kAllpassCount + k];
    for (int32_t n = 0; n < kFrames; ++n) {
      outLeft[n] = left.process(outLeft[n], allpassFeedback);
      outRight[n] = right.process(outRight[n], allpassFeedback);
    }
    allpasses[k] = left;
    allpasses[kAllpassCount + k] = right;
  }
  for (int32_t n = 0; n < kFrames; ++n) {
    const float inLeft = mix.left[n], inRight = mix.right[n];
    mix.left[n] = (dry * inLeft + wet2 * outRight[n]) + wet1 * outLeft[n];
    mix.right[n] = (dry * inRight + wet2 * outLeft[n]) + wet1 * outRight[n];
  }
}
