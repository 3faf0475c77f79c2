#include "base/lanes.h"

namespace lanes {

namespace detail {
int widthCap = kWidest;
}

int processorWidth() {
#if LANES_WIDE
  __builtin_cpu_init();  // the feature data may not be set up yet this early
  // FMA with AVX2: the wide paths may fuse a multiply and an add where that rounds as
  // the two operations do (every processor with AVX2 or AVX-512 has it in practice).
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return kPlain;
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
