// The five effects and an effect state on the heap, one 256-frame mix block, the
// chain's settings and a helper that runs the chain.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "dsp/effect_chain.h"
#include "dsp/effect_state.h"

namespace effect_test {

inline constexpr int kFrames = 256;
inline constexpr int kSampleRate = 44100;

inline bool isSubnormal(float v) { return v != 0.0f && std::fpclassify(v) == FP_SUBNORMAL; }

// Deterministic white noise in -amplitude..amplitude.
class Noise {
 public:
  explicit Noise(uint32_t seed = 1) : seed_(seed) {}
  float next(float amplitude) {
    seed_ = seed_ * 1664525u + 1013904223u;
    return amplitude * (static_cast<float>(seed_ >> 8) * (2.0f / 16777216.0f) - 1.0f);
  }

 private:
  uint32_t seed_;
};

struct Effects {
  Flanger flanger;
  Phaser phaser;
  Distortion distortion;
  Delay delay;
  Reverb reverb;
};

struct Chain {
  std::unique_ptr<Effects> effects = std::make_unique<Effects>();
  std::unique_ptr<EffectState> state = std::make_unique<EffectState>();
  EffectChainSettings settings;
  float left[kFrames] = {};
  float right[kFrames] = {};

  StereoBuffer mix() { return StereoBuffer{left, right}; }
  void clear() {
    std::memset(left, 0, sizeof left);
    std::memset(right, 0, sizeof right);
  }
  void run() {
    Effects& e = *effects;
    runEffectChain(EffectUnits{e.flanger, e.phaser, e.distortion, e.delay, e.reverb}, *state, mix(), settings,
                   kSampleRate);
  }
};

// Runs the chain over a whole signal, block by block, in place.
inline void process(Chain& chain, std::vector<float>& left, std::vector<float>& right) {
  for (std::size_t start = 0; start + kFrames <= left.size(); start += kFrames) {
    std::memcpy(chain.left, &left[start], sizeof chain.left);
    std::memcpy(chain.right, &right[start], sizeof chain.right);
    chain.run();
    std::memcpy(&left[start], chain.left, sizeof chain.left);
    std::memcpy(&right[start], chain.right, sizeof chain.right);
  }
}

}  // namespace effect_test
