#include "synth/parameter_block.h"

#include <atomic>
#include <cmath>

namespace {

struct RangeRow {
  float min;
  float max;
};

// The roles are in parameter_roles.cpp, linked only into the programs that show them.
constexpr RangeRow kRanges[ParameterBlock::kCount] = {
#define PARAMETER(index, min, max, role) {min, max},
#include "../../data/parameter_ranges.def"
#undef PARAMETER
};

// v clamped to [min, max] with the upper bound tested first, so NaN gives max.
double clampToRange(double v, double min, double max) {
  const double m = v < max ? v : max;
  if (m < min) return min;
  return v < max ? v : max;
}

float mappedValue(const Parameter& p) {
  const double v = static_cast<double>(p.min) +
                   (static_cast<double>(p.max) - static_cast<double>(p.min)) * static_cast<double>(p.position);
  return static_cast<float>(clampToRange(v, p.min, p.max));
}

int32_t roundedValue(float x) {
  // Below 2^23 in magnitude the truncation is exact and so is x minus it, which is then
  // fmod(x, 1): the same decision and the same floor or ceiling without library calls.
  if (std::fabs(x) < 8388608.0f) {
    const auto whole = static_cast<int32_t>(x);
    const auto truncated = static_cast<float>(whole);
    if (x - truncated >= 0.5f) return whole + (x > truncated ? 1 : 0);
    return whole - (x < truncated ? 1 : 0);
  }
  const float f = std::fmod(x, 1.0f);
  return static_cast<int32_t>(f >= 0.5f ? std::ceil(x) : std::floor(x));
}

// Every write of any block takes the next number, so a revision names one content:
// the one its block had right after that write (0: the initial content).
std::atomic<uint64_t> lastRevision{0};

}  // namespace

ParameterBlock::ParameterBlock() {
  for (int i = 0; i < kCount; ++i) {
    parameters_[i] = {kRanges[i].min, kRanges[i].max, 0.0f};
    values_[i] = mappedValue(parameters_[i]);
    integers_[i] = roundedValue(values_[i]);
  }
}

void ParameterBlock::store(int index, float position) {
  Parameter& p = parameters_[index];
  p.position = position;
  values_[index] = mappedValue(p);
  integers_[index] = roundedValue(values_[index]);
  revision_ = lastRevision.fetch_add(1, std::memory_order_relaxed) + 1;
}

void ParameterBlock::setPosition(int index, float position) { store(index, position); }

void ParameterBlock::setValue(int index, float value) {
  const Parameter& p = parameters_[index];
  const double v = clampToRange(value, p.min, p.max);
  const auto position = static_cast<float>((v - p.min) / (static_cast<double>(p.max) - p.min));
  store(index, static_cast<float>(clampToRange(position, 0.0, 1.0)));
}
