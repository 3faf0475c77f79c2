// Evaluates the C library's maths functions and the shared power function on fixed,
// seeded argument sets and writes the results, so that two builds (the Linux one and
// the WebAssembly one under Node) can be compared result by result:
//   libm_probe OUT.bin
// Built by hand, for instance:
//   g++ -std=c++20 -O2 -ffp-contract=off -Isrc tests/web/libm_probe.cpp src/base/maths.cpp \
//       src/base/extended_power.cpp -o probe
//   clang++-14 --target=wasm32-wasi --sysroot=/usr -std=c++20 -O2 -fno-exceptions -ffp-contract=off -Isrc \
//       tests/web/libm_probe.cpp src/base/maths.cpp src/base/extended_power.cpp -o probe.wasm
// and the module run with Node's WASI (node:wasi, the output folder preopened).
// Each record is the function's index byte followed by the result's 8 bytes.
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "base/maths.h"

namespace {

uint64_t state = 0x9E3779B97F4A7C15u;

uint64_t next() {  // splitmix64
  uint64_t z = (state += 0x9E3779B97F4A7C15u);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

double uniform(double low, double high) {
  return low + (high - low) * (static_cast<double>(next() >> 11) * 0x1p-53);
}

std::FILE* out;

void put(uint8_t function, double value) {
  std::fputc(function, out);
  std::fwrite(&value, sizeof value, 1, out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || (out = std::fopen(argv[1], "wb")) == nullptr) return 2;
  constexpr int kCount = 200000;
  for (int i = 0; i < kCount; ++i) {
    const double angle = uniform(-200.0, 200.0);
    put(0, std::sin(angle));
    put(1, std::cos(angle));
    const double small = uniform(-0.5, 7.0);  // phases inside a turn or two
    put(2, std::sin(small));
    put(3, std::cos(small));
    const double e = uniform(-40.0, 40.0);
    put(4, std::exp(e));
    const double mantissa = uniform(1.0, 2.0);
    const double positive = std::ldexp(mantissa, static_cast<int>(uniform(-40.0, 40.0)));
    put(5, std::log(positive));
    put(6, std::exp2(uniform(-60.0, 60.0)));
    put(7, std::log2(positive));
    put(8, std::sqrt(positive));
    put(9, std::fmod(uniform(-1e6, 1e6), 6.2831854820251465));
    // The shared power function on the kinds of arguments the instruments give it
    // (each argument drawn in its own statement: the order is then fixed).
    const double level = uniform(0.0, 1.0), exponent = uniform(0.1, 21.0);
    put(10, maths::power(level, exponent));
    put(11, maths::power(10.0, uniform(-10.0, 10.0)));
    put(12, maths::power(2.0, uniform(-8.0, 8.0)));
    const double index = uniform(1.0, 2048.0), scale = uniform(1.0, 20.0);
    put(13, maths::power(index, scale));
    put(14, maths::floatPower(level, exponent));
  }
  // The FFT's twiddle factors: (cos, sin) of 2 pi j / m for every span.
  for (int m = 2; m <= 131072; m *= 2)
    for (int j = 0; j < m / 2; ++j) {
      const double angle = ((2.0 * 3.141592653589793) * j) / m;
      put(15, std::cos(angle));
      put(16, std::sin(angle));
    }
  return std::fclose(out) == 0 ? 0 : 1;
}
