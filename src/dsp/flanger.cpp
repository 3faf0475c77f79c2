#include "dsp/flanger.h"

#include <algorithm>
#include <cmath>

#include "base/lanes.h"
#include "base/maths.h"
#include "base/memory.h"

namespace {

constexpr int32_t kFrames = 256;
constexpr float kRateDivisor = 76.394371f;  // 240 / pi
constexpr float kCatchUp = 120.0f;
constexpr float kMinimumDelay = 4.41f;
constexpr float kDelayScale = 264.6f;
constexpr int32_t kLineMask = FlangerState::kLineLength - 1;
constexpr std::size_t kLineBytes = FlangerState::kLineLength * sizeof(float);

struct Settings {
  float upper, step, scale, feedback, rateDivisor;
};

// nearbyint inlined: below 2^23 in magnitude, adding and taking away 2^23 rounds to the
// nearest integer, ties to even, in the default rounding mode; larger values, infinities
// and NaN are returned as they are, as nearbyint returns them.
inline float nearestEven(float x) {
  const float magnitude = std::fabs(x);
  if (!(magnitude < 8388608.0f)) return x;
  return std::copysign((magnitude + 8388608.0f) - 8388608.0f, x);
}

// Delay in frames for a sweep phase: 4.41 + scale * (1 - cos phase), rounded to even;
// a NaN delay reads 0 frames back (the oldest entry), one beyond the line 4095.
//
// The delay changes rarely, so each channel remembers its last exact evaluation and
// reuses it for phases close enough to give the same result without a cosine. With x
// the float value before rounding and d the delay, d stays while x stays within
// 0.5 - |x - d| of where it was. Between two phases the cosine moves by at most their
// distance; the float cosine adds at most 1e-7 at each end, and the float operations of
// x at most 1e-4 at each (2e-3 is allowed for both). So every phase within
// ((0.5 - |x - d|) - 2e-3) / |scale| - 2e-7 of the evaluated one gives d again.
class DelayTracker {
 public:
  int32_t delayFrames(float phase, float scale) {
    const double p = phase;
    if (std::fabs(p - center_) < reach_) return delay_;
    const float c = maths::floatCosine(phase);  // float(cos(p))
    const float x = kMinimumDelay + scale * (1.0f - c);
    const float d = nearestEven(x);
    if (!(d > 0.0f)) return 0;
    if (d > 4095.0f) return 4095;
    delay_ = static_cast<int32_t>(d);
    center_ = p;
    const double reach = ((0.5 - std::fabs(static_cast<double>(x) - d)) - 2e-3) / std::fabs(scale) - 2e-7;
    reach_ = reach < 1e6 ? reach : 1e6;  // infinite phases (NaN reach included) take the exact way
    return delay_;
  }

 private:
  double center_ = 0.0;
  double reach_ = -1.0;  // nothing evaluated yet
  int32_t delay_ = 0;
};

// x - feedback * delayed, rounded once, clamped to -1..1 and flushed. A NaN input
// gives 0 rather than a NaN that the feedback would keep in the line for good.
inline float combOutput(float x, float feedback, float delayed) {
  const auto y = static_cast<float>(static_cast<double>(x) - static_cast<double>(feedback) * delayed);
  if (y > 1.0f) return 1.0f;
  if (y < -1.0f) return -1.0f;
  return y == y ? maths::flush(y) : 0.0f;
}

inline float reduceLargePhase(float phase) {
  constexpr double kCycle = 6.283185307179586;
  if (std::fabs(phase) < 512.0f) return phase;
  return static_cast<float>(std::fmod(static_cast<double>(phase), kCycle));
}

// The comb of one channel over the block, frame by frame.
inline void combFrames(float* x, float* line, const int32_t* delays, int32_t write, float feedback) {
  for (int32_t i = 0; i < kFrames; ++i) {
    const float y = combOutput(x[i], feedback, line[(write - delays[i]) & kLineMask]);
    x[i] = y;
    line[write] = y;
    write = (write + 1) & kLineMask;
  }
}

#if LANES_SSE2 && !defined(SONG_SMALL_PLAYER)
// Four frames at a time, each lane doing combOutput's operations. Valid when every
// delay is at least 4 frames, so that no frame reads what another of its four writes,
// and the block's writes do not wrap.
inline void combLanes(float* x, float* line, const int32_t* delays, int32_t write, float feedback) {
  const __m128d k = _mm_set1_pd(static_cast<double>(feedback));
  const __m128 one = _mm_set1_ps(1.0f), minusOne = _mm_set1_ps(-1.0f);
  const __m128i exponent = _mm_set1_epi32(0x7F800000);
  for (int32_t i = 0; i < kFrames; i += 4) {
    const int32_t w = write + i;
    const __m128 delayed = _mm_setr_ps(line[(w - delays[i]) & kLineMask], line[(w + 1 - delays[i + 1]) & kLineMask],
                                       line[(w + 2 - delays[i + 2]) & kLineMask],
                                       line[(w + 3 - delays[i + 3]) & kLineMask]);
    const __m128 in = _mm_loadu_ps(x + i);
    const __m128d low = _mm_sub_pd(_mm_cvtps_pd(in), _mm_mul_pd(k, _mm_cvtps_pd(delayed)));
    const __m128d high = _mm_sub_pd(_mm_cvtps_pd(_mm_movehl_ps(in, in)),
                                    _mm_mul_pd(k, _mm_cvtps_pd(_mm_movehl_ps(delayed, delayed))));
    const __m128 y = _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high));
    // Clamped (a NaN comes out of max as -1 and is masked to 0 below), then flushed.
    const __m128 clamped = _mm_min_ps(_mm_max_ps(y, minusOne), one);
    const __m128i bits = _mm_castps_si128(clamped);
    const __m128i tiny = _mm_cmpeq_epi32(_mm_and_si128(bits, exponent), _mm_setzero_si128());
    const __m128 out = _mm_and_ps(_mm_andnot_ps(_mm_castsi128_ps(tiny), clamped), _mm_cmpord_ps(y, y));
    _mm_storeu_ps(x + i, out);
    _mm_storeu_ps(line + w, out);
  }
}
#endif

template <bool kStereoMode>
void runFlanger(StereoBuffer mix, FlangerState& state, const Settings& k) {
  int32_t write = state.writePosition;
  int64_t n = state.framesSinceRateChange;
  int32_t direction = state.sweepDirection;
  float s = state.sweep;
  float leftPhase = state.leftPhase, rightPhase = state.rightPhase;
  float lastRate = state.lastRate;
  DelayTracker leftTracker, rightTracker;

  // The sweep and the delays of every frame first, then the combs: the delays do not
  // depend on the audio.
  int32_t leftDelays[kFrames], rightDelays[kFrames];
  int32_t shortest = kLineMask;
  for (int32_t i = 0; i < kFrames; ++i) {
    // Triangle sweep with fixed restart values.
    if (direction == 0) {
      s = s + k.step;
      if (s > k.upper) {
        s = 1.0f;
        direction = 1;
      }
    } else {
      s = s - k.step;
      if (s < 0.0f) {
        s = 0.01f;
        direction = 0;
      }
    }
    const float v = s == 0.0f ? 1.0f : s;
    if (v != lastRate) {
      leftPhase = leftPhase + ((kCatchUp * v) * static_cast<float>(n)) / k.rateDivisor;
      if constexpr (kStereoMode) {
        rightPhase = rightPhase + ((kCatchUp * (1.0f - v)) * static_cast<float>(n)) / k.rateDivisor;
      }
      n = 0;
      lastRate = v;
    }
    const float running = (v * static_cast<float>(n)) / k.rateDivisor;
    ++n;

    leftDelays[i] = leftTracker.delayFrames(leftPhase + running, k.scale);
    rightDelays[i] = kStereoMode ? rightTracker.delayFrames(rightPhase + running, k.scale) : leftDelays[i];
    shortest = std::min(shortest, std::min(leftDelays[i], rightDelays[i]));
  }

#if LANES_SSE2 && !defined(SONG_SMALL_PLAYER)
  if (shortest >= 4 && write + kFrames <= FlangerState::kLineLength) {
    combLanes(mix.left, state.leftLine, leftDelays, write, k.feedback);
    combLanes(mix.right, state.rightLine, rightDelays, write, k.feedback);
  } else
#endif
  {
    combFrames(mix.left, state.leftLine, leftDelays, write, k.feedback);
    combFrames(mix.right, state.rightLine, rightDelays, write, k.feedback);
  }
  write = (write + kFrames) & kLineMask;

  // The sweep phases grow for as long as the flanger runs; from 512 rad their float
  // steps start to swallow the per-frame increments and the sweep would slow down and
  // stop. Taking whole cycles off keeps its pace; below 512 rad nothing changes.
  leftPhase = reduceLargePhase(leftPhase);
  rightPhase = reduceLargePhase(rightPhase);

  state.writePosition = write;
  state.framesSinceRateChange = n;
  state.sweepDirection = direction;
  state.sweep = s;
  state.leftPhase = leftPhase;
  state.rightPhase = rightPhase;
  state.lastRate = lastRate;
}

}  // namespace

// Both lines in one block of zero pages.
FlangerState::FlangerState()
    : leftLine(static_cast<float*>(allocatePages(2 * kLineBytes))),
      rightLine(leftLine != nullptr ? leftLine + kLineLength : nullptr) {}

FlangerState::~FlangerState() { releasePages(leftLine, 2 * kLineBytes); }

void Flanger::run(StereoBuffer mix, FlangerState& state, const FlangerSettings& settings) const {
  Settings k;
  k.upper = settings.sweepUpperLimit;
  k.scale = kDelayScale * settings.depth;
  k.feedback = settings.feedback;
  k.step = settings.sweepSpeed * 25.6f;
  k.rateDivisor = kRateDivisor * sampleRate;
  if (settings.stereo) {
    runFlanger<true>(mix, state, k);
  } else {
    runFlanger<false>(mix, state, k);
  }
}
