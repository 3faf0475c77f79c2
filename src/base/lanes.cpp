#include "base/lanes.h"

namespace lanes {

namespace detail {
int widthCap = kWidest;
}

int processorWidth() {
#if LANES_WIDE
  __builtin_cpu_init();  // the feature data may not be set up yet this early
  if (!__builtin_cpu_supports("avx2")) return kPlain;
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) return kWidest;
  return kWide;
#else
  return kPlain;
#endif
}

int limitWidth(int level) {
  const int old = detail::widthCap;
  detail::widthCap = level;
  return old;
}

}  // namespace lanes
