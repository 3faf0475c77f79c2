// The sequencer's clock: the device's frame count in clock units of 44 frames.
//
// clock = framesWritten × 0.022727273f rounded to the nearest integer, ties to
// even. The single-precision factor is exactly 3050403 / 2^27, so the product is
// computed here in exact integer arithmetic: it stays exact for any 64-bit frame
// count, where a double product would start to round after 2^31 frames.
#pragma once
#include <cstdint>

namespace sequencer_clock {

inline constexpr uint64_t kFactorNumerator = 3050403;  // 0.022727273f = 3050403 × 2^-27
inline constexpr int kFactorShift = 27;
inline constexpr uint64_t kTickClockUnits = 5;  // one tick = 5 clock units = 220 frames

inline uint64_t clockFromFrames(int64_t framesWritten) {
  const uint64_t frames = framesWritten < 0 ? 0 : static_cast<uint64_t>(framesWritten);
  constexpr uint64_t lowMask = (uint64_t{1} << kFactorShift) - 1;
  constexpr uint64_t half = uint64_t{1} << (kFactorShift - 1);
  // frames = high × 2^27 + low: high × numerator is whole, low × numerator < 2^49.
  const uint64_t high = frames >> kFactorShift;
  const uint64_t lowProduct = (frames & lowMask) * kFactorNumerator;
  const uint64_t whole = high * kFactorNumerator + (lowProduct >> kFactorShift);
  const uint64_t fraction = lowProduct & lowMask;
  const bool roundUp = fraction > half || (fraction == half && (whole & 1) != 0);
  return whole + (roundUp ? 1 : 0);
}

}  // namespace sequencer_clock
