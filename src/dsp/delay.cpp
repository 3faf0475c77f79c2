#include "dsp/delay.h"

#include <algorithm>

#include "base/lanes.h"
#include "base/maths.h"
#include "base/memory.h"


namespace {

constexpr int32_t kFrames = 256;

// One frame: the line accumulates the input scaled by the feedback; the read position
// runs one ahead of the write position, each wrapping at the active length.
inline float delayFrame(float x, float* line, uint32_t& w, uint32_t& r, uint32_t length, float feedback) {
  line[w] = maths::flush((line[w] + x) * feedback);
  const float y = x + line[r];
  if (++w >= length) w = 0;
  if (++r >= length) r = 0;
  return y;
}

#if LANES_SSE2
// Four frames with neither position wrapping, the read position `ahead` entries past
// the write position: ahead 0 reads each frame's own new value; ahead >= 1 reads
// values older than the four frames' writes, so all four are read first; ahead <= -4
// reads values written before the four frames.
inline void delayFour(float* destination, const float* source, float* line, uint32_t w, uint32_t r, __m128 feedback,
                      bool sameEntry) {
  const __m128 x = _mm_loadu_ps(source);
  const __m128 read = _mm_loadu_ps(line + r);
  const __m128 sum = _mm_mul_ps(_mm_add_ps(_mm_loadu_ps(line + w), x), feedback);
  const __m128i bits = _mm_castps_si128(sum);
  const __m128i zero = _mm_cmpeq_epi32(_mm_and_si128(bits, _mm_set1_epi32(0x7F800000)), _mm_setzero_si128());
  const __m128 written = _mm_andnot_ps(_mm_castsi128_ps(zero), sum);  // maths::flush on every lane
  _mm_storeu_ps(line + w, written);
  _mm_storeu_ps(destination, _mm_add_ps(x, sameEntry ? written : read));
}
#endif

// One channel over the block, frame by frame as delayFrame, four frames at a time
// within stretches where neither position wraps and the read position is not one to
// three entries behind the write position.
void delayChannel(float* destination, const float* source, float* line, uint32_t& write, uint32_t& read,
                  uint32_t length, float feedback) {
  uint32_t w = write, r = read;
  int32_t n = 0;
#if LANES_SSE2
  const __m128 vFeedback = _mm_set1_ps(feedback);
  while (n < kFrames) {
    if (w >= length || r >= length) {  // a position past a shortened length, or length 0
      destination[n] = delayFrame(source[n], line, w, r, length, feedback);
      ++n;
      continue;
    }
    uint32_t count = static_cast<uint32_t>(kFrames - n);
    if (length - w < count) count = length - w;
    if (length - r < count) count = length - r;
    const int64_t ahead = static_cast<int64_t>(r) - static_cast<int64_t>(w);
    uint32_t i = 0;
    if (ahead >= 0 || ahead <= -4) {
      for (; i + 4 <= count; i += 4) {
        delayFour(destination + n + i, source + n + i, line, w + i, r + i, vFeedback, ahead == 0);
      }
    }
    w += i;
    r += i;
    n += static_cast<int32_t>(i);
    if (w == length) w = 0;  // the last frame of the stretch wraps as delayFrame does
    if (r == length) r = 0;
    for (; i < count; ++i, ++n) destination[n] = delayFrame(source[n], line, w, r, length, feedback);
  }
#else
  for (; n < kFrames; ++n) destination[n] = delayFrame(source[n], line, w, r, length, feedback);
#endif
  write = w;
  read = r;
}

}  // namespace

DelayState::~DelayState() {
  release(leftLine);
  release(rightLine);
}

void Delay::updateSettings(DelayState& state, int32_t rate) {
  sampleRate = rate;
  const uint32_t length = 4u * static_cast<uint32_t>(rate);
  if (length == state.lineLength) return;
  state.leftWrite = state.rightWrite = 0;
  state.leftRead = state.rightRead = 1;
  if (length > state.lineLength) {
    state.lineLength = length;
    release(state.leftLine);
    release(state.rightLine);
    // Four seconds of zeros per channel, of which the delay times use at most the
    // first 2.55 s (most often far less): the rest need not be touched.
    state.leftLine = static_cast<float*>(allocateZeroed(length * sizeof(float)));
    state.rightLine = static_cast<float*>(allocateZeroed(length * sizeof(float)));
  }
}

void Delay::prepare(DelayState& state, int32_t rate, const DelaySettings& settings) {
  updateSettings(state, rate);
  // Writing the zeros again over the part the current times use brings those pages in
  // now rather than on their first writes while playing.
  const uint32_t left = std::min(activeLength(settings.leftTime), state.lineLength);
  const uint32_t right = std::min(activeLength(settings.rightTime), state.lineLength);
  fill(state.leftLine, 0, left * sizeof(float));
  fill(state.rightLine, 0, right * sizeof(float));
}

uint32_t Delay::activeLength(int32_t time) const {
  return static_cast<uint32_t>(time) * static_cast<uint32_t>(sampleRate) / 1000u;
}

void Delay::run(StereoBuffer destination, StereoBuffer source, DelayState& state, const DelaySettings& settings) const {
  const uint32_t leftLength = activeLength(settings.leftTime);
  const uint32_t rightLength = activeLength(settings.rightTime);
  const float feedback = settings.feedback;
  delayChannel(destination.left, source.left, state.leftLine, state.leftWrite, state.leftRead, leftLength, feedback);
  delayChannel(destination.right, source.right, state.rightLine, state.rightWrite, state.rightRead, rightLength,
               feedback);
}
