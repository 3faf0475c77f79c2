// The plugin's sound stream without a host: parameter timing against the engine,
// hostile sample rates, spectral tables rebuilt off the audio thread, and the
// resampler's pitch, timing and imaging at other host rates.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "app/engine.h"
#include "dsp/spectral_wavetable.h"
#include "instrument_bytes.h"
#include "instrument_stream.h"
#include "parameter_info.h"
#include "song/preset_table.h"
#include "synth/instrument.h"
#include "base/memory.h"
#include "synth/module_set.h"

namespace {

using plugin::InstrumentBytes;
using plugin::InstrumentStream;

struct Stereo {
  std::vector<float> left, right;
};

// Renders `frames` through the stream in random pieces of 1..8192 frames.
Stereo renderStream(InstrumentStream& stream, int64_t frames, uint64_t seed) {
  Stereo out{std::vector<float>(frames), std::vector<float>(frames)};
  std::mt19937_64 rng(seed);
  for (int64_t done = 0; done < frames;) {
    const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(1 + rng() % 8192, frames - done));
    stream.render(out.left.data() + done, out.right.data() + done, n);
    done += n;
  }
  return out;
}

// An instrument that plays one sine: oscillator 1 only, no filter, no effect.
InstrumentBytes sineInstrument(uint8_t fixedFrequencyByte) {
  InstrumentBytes b{};
  b[0] = 50;    // gain 0 dB
  b[2] = 100;   // 16 voices
  b[17 + 1] = 8;  // waveform 1 (sine)
  b[17 + 2] = 0;  // drive 1
  b[17 + 9] = 100;  // level 1
  b[17 + 12] = fixedFrequencyByte;  // fixed frequency (value squared Hz), 0 = the note's
  b[17 + 15] = 50;  // octave 0
  b[17 + 16] = 50;  // semitone 0
  b[17 + 17] = 50;  // fine tune 0
  b[17 + 18] = 50;
  b[17 + 19] = 50;  // centre
  return b;
}

TEST(ParameterInfo, HostValuesLandOnTheByteGrid) {
  // Every byte 0..100 of a value parameter comes back from the host value it shows;
  // every integer a host may set on an integer or choice parameter lands on a byte
  // that reads as that integer; a host writing back what it read keeps any byte.
  for (int i = 0; i < plugin::kParameterCount; ++i) {
    const plugin::ParameterInfo& info = plugin::parameterInfo(i);
    ASSERT_FALSE(info.symbol.empty());
    ASSERT_FALSE(info.name.empty());
    if (info.kind == plugin::Kind::integer || info.kind == plugin::Kind::choice) {
      for (int k = static_cast<int>(info.min); k <= static_cast<int>(info.max); ++k) {
        const uint8_t b = plugin::byteForHostValue(i, static_cast<float>(k), 0);
        EXPECT_LE(b, plugin::kGridTop);
        EXPECT_EQ(plugin::hostValue(i, b), static_cast<float>(k)) << i << " " << k;
        if (info.kind == plugin::Kind::choice) {
          EXPECT_NE(info.choices[k - static_cast<int>(info.min)], nullptr);
        }
      }
    } else {
      for (int b = 0; b <= plugin::kGridTop; ++b) {
        const uint8_t other = static_cast<uint8_t>(b == 37 ? 38 : 37);
        EXPECT_EQ(plugin::byteForHostValue(i, plugin::hostValue(i, static_cast<uint8_t>(b)), other), b) << i;
      }
      EXPECT_EQ(plugin::byteForHostValue(i, info.max + 1000.0f, 5), plugin::kGridTop);
      EXPECT_EQ(plugin::byteForHostValue(i, info.min - 1000.0f, 5), 0);
    }
    for (int b = 0; b < 256; ++b)
      EXPECT_EQ(plugin::byteForHostValue(i, plugin::hostValue(i, static_cast<uint8_t>(b)), static_cast<uint8_t>(b)), b);
    EXPECT_EQ(plugin::byteForHostValue(i, std::nanf(""), 42), 42);
  }
  // Symbols are unique (LV2 needs that).
  for (int i = 0; i < plugin::kParameterCount; ++i)
    for (int j = i + 1; j < plugin::kParameterCount; ++j)
      ASSERT_NE(plugin::parameterInfo(i).symbol, plugin::parameterInfo(j).symbol);
}

TEST(InstrumentBytes, ColumnTextRoundTrips) {
  for (int j = 0; j < plugin::kFactoryPresetCount; ++j) {
    InstrumentBytes parsed{};
    ASSERT_TRUE(plugin::parseColumn(plugin::formatColumn(plugin::factoryPreset(j)).c_str(), parsed));
    EXPECT_EQ(parsed, plugin::factoryPreset(j));
  }
  InstrumentBytes bytes{};
  for (int i = 0; i < 259; ++i) bytes[i] = static_cast<uint8_t>(255 - i % 256);
  InstrumentBytes parsed{};
  ASSERT_TRUE(plugin::parseColumn(("pad:\n" + plugin::formatColumn(bytes)).c_str(), parsed));
  EXPECT_EQ(parsed, bytes);
  const std::string good = plugin::formatColumn(bytes);
  const char* bad[] = {"", "1 2 3", "256", "-1", "1.5"};
  for (const char* text : bad) EXPECT_FALSE(plugin::parseColumn(text, parsed)) << text;
  EXPECT_FALSE(plugin::parseColumn((good + " 7").c_str(), parsed));       // 260 numbers
  EXPECT_FALSE(plugin::parseColumn((good + " x").c_str(), parsed));
  EXPECT_FALSE(plugin::parseColumn(good.substr(0, good.rfind(' ')).c_str(), parsed));  // 258
  EXPECT_FALSE(plugin::parseColumn(nullptr, parsed));
}

// Two plugin instances created and started on two threads at once, as hosts do when
// they load a project: the process-wide tables are built once, by whichever comes
// first, while the other waits (run under ThreadSanitizer, which sees any write the
// two share unordered). Each then plays what the same instrument plays alone.
// The first test here that makes an instrument (keep it first: run alone or as the
// first of this suite, the tables are not built yet when the two threads start).
TEST(InstrumentStream, TwoInstancesStartOnTwoThreadsAtOnce) {
  // The pad (waveform 6 on all oscillators: spectral builds from the shared phases)
  // and preset 0.
  const InstrumentBytes bytes[2] = {plugin::factoryPreset(3), plugin::factoryPreset(0)};
  constexpr int64_t kFrames = 30000;
  auto play = [&bytes](int k) {
    InstrumentStream stream(44100.0);
    stream.start(bytes[k]);
    stream.noteOn(48, 100, 0);
    stream.noteOn(55, 90, 0);
    return renderStream(stream, kFrames, 7 + k);
  };
  Stereo together[2];
  std::atomic<int> ready{0};
  std::thread threads[2];
  for (int k = 0; k < 2; ++k) {
    threads[k] = std::thread([&, k] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      together[k] = play(k);
    });
  }
  for (std::thread& t : threads) t.join();
  for (int k = 0; k < 2; ++k) {
    const Stereo alone = play(k);
    EXPECT_GT(*std::max_element(alone.left.begin(), alone.left.end()), 0.01f) << k;
    EXPECT_EQ(together[k].left, alone.left) << k;
    EXPECT_EQ(together[k].right, alone.right) << k;
  }
}

TEST(InstrumentStream, ParameterChangesActAtTheNextBoundaryLikeTheEngine) {
  // Parameter changes given at the start of a render act at the first 100-frame
  // boundary at or after that frame: the same bits as the engine told the same.
  const InstrumentBytes bytes = plugin::factoryPreset(1);
  struct Change {
    int64_t frame;
    int index;
    uint8_t byte;
  };
  const Change changes[] = {{4410, 177, 20}, {9001, 0, 90}, {15050, 26, 10}, {22000, 225, 100}, {30123, 221, 35}};
  const int64_t frames = 60000;

  InstrumentStream stream(44100.0);
  stream.start(bytes);
  Stereo got{std::vector<float>(frames), std::vector<float>(frames)};
  std::mt19937_64 rng(7);
  std::size_t next = 0;
  bool noteSent = false;
  for (int64_t done = 0; done < frames;) {
    int64_t n = std::min<int64_t>(1 + rng() % 3000, frames - done);
    if (next < std::size(changes) && changes[next].frame < done + n) n = std::max<int64_t>(changes[next].frame - done, 0);
    while (next < std::size(changes) && changes[next].frame == done) {
      stream.setByte(changes[next].index, changes[next].byte);
      ++next;
    }
    if (!noteSent) {
      stream.noteOn(60, 100, 250);
      stream.noteOn(67, 90, 251);
      noteSent = true;
    }
    if (n == 0) continue;
    stream.render(got.left.data() + done, got.right.data() + done, static_cast<uint32_t>(n));
    done += n;
  }

  uint8_t table[kPresetTableBytes] = {};
  for (int i = 0; i < kPresetRows; ++i) table[kPresetColumns * i] = bytes[i];
  Engine engine(table, 1u);
  engine.buildSpectralTables();
  engine.prepareEffects();
  engine.noteOn(0, 60, 100, 250);
  engine.noteOn(0, 67, 90, 251);
  for (const Change& c : changes) engine.setParameter(0, c.index, c.byte, c.frame);
  std::vector<float> left(frames), right(frames);
  engine.render(static_cast<int32_t>(frames), left.data(), right.data(), nullptr);
  int64_t differing = 0;
  for (int64_t i = 0; i < frames; ++i) {
    const float l = (left[i] * 4000.0f) * 0.000030517578125f;
    const float r = (right[i] * 4000.0f) * 0.000030517578125f;
    if (std::memcmp(&l, &got.left[i], 4) != 0 || std::memcmp(&r, &got.right[i], 4) != 0) ++differing;
  }
  EXPECT_EQ(differing, 0);
  // The changes were heard: the reference without them differs.
  Engine plain(table, 1u);
  plain.buildSpectralTables();
  plain.prepareEffects();
  plain.noteOn(0, 60, 100, 250);
  plain.noteOn(0, 67, 90, 251);
  std::vector<float> plainLeft(frames), plainRight(frames);
  plain.render(static_cast<int32_t>(frames), plainLeft.data(), plainRight.data(), nullptr);
  EXPECT_EQ(std::memcmp(plainLeft.data(), left.data(), 4400 * sizeof(float)), 0);
  EXPECT_NE(std::memcmp(plainLeft.data(), left.data(), frames * sizeof(float)), 0);
}

TEST(InstrumentStream, AbsurdRatesGiveSilenceWithoutHarm) {
  const double rates[] = {0.0, -44100.0, std::nan(""), INFINITY, 1.0, 7999.0, 1e9, 768001.0};
  for (double rate : rates) {
    InstrumentStream stream(rate);
    stream.start(plugin::factoryPreset(0));
    EXPECT_TRUE(stream.silent()) << rate;
    stream.noteOn(60, 100, 0);
    stream.setByte(0, 100);
    std::vector<float> left(100000, 1.0f), right(100000, 1.0f);
    for (uint32_t n : {0u, 1u, 8192u, 100000u}) stream.render(left.data(), right.data(), n);
    for (std::size_t i = 0; i < left.size(); ++i) ASSERT_TRUE(left[i] == 0.0f && right[i] == 0.0f) << rate;
    EXPECT_EQ(stream.latency(), 0u);
  }
}

TEST(InstrumentStream, SpectralTablesAreRebuiltOffTheAudioThreadAndSwappedIn) {
  // The pad plays waveform 6 on all three oscillators. Its spectral settings change
  // while it plays; the tables the worker builds must be what a build at start-up
  // gives for the new settings. (That rendering meanwhile allocates nothing is
  // counted by the CLAP host test, per thread.)
  InstrumentBytes bytes = plugin::factoryPreset(3);
  InstrumentStream stream(44100.0);
  stream.start(bytes);
  stream.noteOn(48, 100, 0);
  std::vector<float> left(512), right(512);
  stream.render(left.data(), right.data(), 512);
  stream.setByte(20, 80);   // oscillator 1 bandwidth
  stream.setByte(249, 3);   // oscillator 1 profile (Gaussian)
  stream.setByte(47, 30);   // oscillator 2 harmonics
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (stream.spectralTablesInstalled() < 2 && std::chrono::steady_clock::now() < deadline) {
    stream.render(left.data(), right.data(), 512);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_GE(stream.spectralTablesInstalled(), 2u);

  // What start-up builds for the changed bytes.
  bytes[20] = 80;
  bytes[249] = 3;
  bytes[47] = 30;
  InstrumentStream fresh(44100.0);
  fresh.start(bytes);
  for (int j = 0; j < 3; ++j) {
    const SpectralWavetable& a = stream.engine()->instrument(0)->moduleSets[0]->oscillators[j].spectral;
    const SpectralWavetable& b = fresh.engine()->instrument(0)->moduleSets[0]->oscillators[j].spectral;
    EXPECT_EQ(std::memcmp(a.table(), b.table(), SpectralWavetable::kTableSize * sizeof(float)), 0) << j;
  }
}

TEST(InstrumentStream, DistortionTableIsBuiltOffTheAudioThread) {
  // The bass drives its waveshaper table. A change of drive and resolution while it
  // plays: the table the audio thread takes over is the one the distortion would
  // have built itself, and the distortion then has nothing left to build.
  InstrumentBytes bytes = plugin::factoryPreset(8);
  ASSERT_NE(bytes[215], 0) << "the bass's distortion is on";
  InstrumentStream stream(44100.0);
  stream.start(bytes);
  const Distortion& distortion = stream.engine()->instrument(0)->moduleSets[0]->distortion;
  EXPECT_TRUE(distortion.tableValid);  // made at start, not in the first block
  stream.noteOn(36, 110, 0);
  std::vector<float> left(512), right(512);
  stream.render(left.data(), right.data(), 512);
  stream.setByte(217, 60);
  stream.setByte(218, 35);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (stream.distortionTablesInstalled() < 1 && std::chrono::steady_clock::now() < deadline) {
    stream.render(left.data(), right.data(), 100);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(stream.distortionTablesInstalled(), 1u);
  stream.render(left.data(), right.data(), 512);
  bytes[217] = 60;
  bytes[218] = 35;
  InstrumentStream fresh(44100.0);
  fresh.start(bytes);
  const Distortion& built = fresh.engine()->instrument(0)->moduleSets[0]->distortion;
  EXPECT_EQ(distortion.tableExponent, built.tableExponent);
  EXPECT_EQ(distortion.tableDrive, built.tableDrive);
  EXPECT_EQ(distortion.tableLinear, built.tableLinear);
  EXPECT_EQ(std::memcmp(distortion.table, built.table, sizeof built.table), 0);
}

// Frequency from the zero crossings (rising, interpolated) of x[from, to).
double measureFrequency(const std::vector<float>& x, int64_t from, int64_t to, double rate) {
  double first = -1.0, last = -1.0;
  int64_t crossings = 0;
  for (int64_t i = from + 1; i < to; ++i) {
    if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
      const double t = (i - 1) + x[i - 1] / (static_cast<double>(x[i - 1]) - x[i]);
      if (first < 0.0) first = t;
      else ++crossings;
      last = t;
    }
  }
  return crossings > 0 ? crossings * rate / (last - first) : 0.0;
}

// The moment a sine that starts at phase 0 began: a rising zero crossing well after
// the start, taken back by whole periods to the one nearest `coarse` (a start known
// to within half a period). Exact to a small fraction of a frame.
double sineStart(const std::vector<float>& x, double rate, double frequency, int64_t settle, double coarse) {
  for (int64_t i = static_cast<int64_t>(coarse) + settle + 1; i < static_cast<int64_t>(x.size()); ++i) {
    if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
      const double t = (i - 1) + x[i - 1] / (static_cast<double>(x[i - 1]) - x[i]);
      const double period = rate / frequency;
      return t - std::round((t - coarse) / period) * period;
    }
  }
  return -1.0;
}

double besselI0(double x) {
  double sum = 1.0, term = 1.0;
  for (int k = 1; k < 60; ++k) {
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
  }
  return sum;
}

// Magnitude spectrum (dB re the largest bin) of a Kaiser-windowed stretch.
std::vector<double> spectrumDb(const std::vector<float>& x, int64_t from, int size) {
  std::vector<std::complex<double>> a(size);
  const double beta = 20.0;
  for (int i = 0; i < size; ++i) {
    const double r = 2.0 * i / (size - 1) - 1.0;
    a[i] = x[from + i] * besselI0(beta * std::sqrt(1.0 - r * r)) / besselI0(beta);
  }
  for (int i = 1, j = 0; i < size; ++i) {
    int bit = size >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (int len = 2; len <= size; len <<= 1) {
    const std::complex<double> w = std::polar(1.0, -2.0 * M_PI / len);
    for (int i = 0; i < size; i += len) {
      std::complex<double> v = 1.0;
      for (int k = 0; k < len / 2; ++k, v *= w) {
        const std::complex<double> u = a[i + k], t = a[i + k + len / 2] * v;
        a[i + k] = u + t;
        a[i + k + len / 2] = u - t;
      }
    }
  }
  std::vector<double> db(size / 2);
  double peak = 0.0;
  for (int k = 0; k < size / 2; ++k) peak = std::max(peak, std::abs(a[k]));
  for (int k = 0; k < size / 2; ++k) db[k] = 20.0 * std::log10(std::abs(a[k]) / peak + 1e-30);
  return db;
}

struct RateCase {
  double rate;
  int64_t grid;  // host frames whose engine time is a multiple of 100 frames
};

TEST(InstrumentStream, ResampledPitchTimingAndImaging) {
  InstrumentStream probe(48000.0);
  probe.start(sineInstrument(0));
  if (probe.silent()) GTEST_SKIP() << "built without a resampler";
  const RateCase cases[] = {{48000.0, 16000}, {88200.0, 200}, {96000.0, 32000}};

  // The reference at 44100: the note at an engine boundary.
  const int64_t engineStart = 44100;
  InstrumentStream direct(44100.0);
  direct.start(sineInstrument(0));
  direct.noteOn(81, 127, static_cast<uint32_t>(engineStart));
  const Stereo reference = renderStream(direct, 3 * 44100, 1);
  const double referenceFrequency = measureFrequency(reference.left, engineStart + 4410, 3 * 44100, 44100.0);
  // The engine starts a voice with its next 256-frame block: before it the output is
  // exactly zero.
  int64_t firstSound = 0;
  while (firstSound < 3 * 44100 && reference.left[firstSound] == 0.0f) ++firstSound;
  const double referenceStart = sineStart(reference.left, 44100.0, referenceFrequency, 4410, firstSound);
  // The voice starts with the instrument's first 256-frame block after the request.
  const double referenceBlock = 256.0 * std::ceil(engineStart / 256.0);
  ASSERT_NEAR(referenceStart, referenceBlock, 0.01);

  for (const RateCase& c : cases) {
    InstrumentStream stream(c.rate);
    stream.start(sineInstrument(0));
    ASSERT_FALSE(stream.silent());
    const int64_t latency = stream.latency();
    const double hostRate = c.rate, ratio = 44100.0 / hostRate;
    const int64_t hostNote = ((latency / c.grid) + 2) * c.grid - latency + 37;
    stream.noteOn(81, 127, static_cast<uint32_t>(hostNote));
    const int64_t frames = hostNote + latency + static_cast<int64_t>(2.5 * hostRate);
    const Stereo out = renderStream(stream, frames, 3);

    const double frequency = measureFrequency(out.left, hostNote + latency + static_cast<int64_t>(0.1 * hostRate),
                                              frames - 100, hostRate);
    const double pitchError = (frequency - referenceFrequency) / referenceFrequency;
    // The note acts at the first 100-frame boundary of the engine at or after the
    // host frame plus the latency, as the player would place it, and its voice starts
    // with the instrument's next 256-frame block; on the host's clock that engine
    // frame is where the resampler puts it.
    const double engineFrame = std::floor((hostNote + latency - stream.alignment()) * ratio + 1e-9);
    const double boundary = 100.0 * std::ceil(engineFrame / 100.0);
    const double block = 256.0 * std::ceil(boundary / 256.0);
    const double expectedStart = block / ratio + stream.alignment() + (referenceStart - referenceBlock) / ratio;
    const double start =
        sineStart(out.left, hostRate, frequency, static_cast<int64_t>(0.1 * hostRate), expectedStart);
    // Nothing sounds before the expected start, the tone after it (root mean squares).
    auto rms = [&](double from, double to) {
      double sum = 0.0;
      for (int64_t i = static_cast<int64_t>(from); i < static_cast<int64_t>(to); ++i) sum += out.left[i] * out.left[i];
      return std::sqrt(sum / (to - from));
    };
    const double before = rms(expectedStart - 300.0, expectedStart - 60.0);
    const double after = rms(expectedStart + 600.0 / ratio, expectedStart + 900.0 / ratio);
    EXPECT_LT(before, 0.001 * after) << hostRate;
    const double lateness = expectedStart - (hostNote + latency);

    // Imaging: whatever lies above the engine's Nyquist frequency is the
    // resampler's; for 48 kHz, the band 22.05-24 kHz.
    const int size = 65536;
    const std::vector<double> db = spectrumDb(out.left, hostNote + latency + static_cast<int64_t>(0.2 * hostRate), size);
    double worst = -400.0;
    for (int k = 0; k < size / 2; ++k) {
      const double hz = k * hostRate / size;
      if (hz > 22050.0 + 50.0) worst = std::max(worst, db[k]);
    }
    std::printf("%.0f Hz: latency %lld frames; pitch %.6f Hz vs %.6f Hz at 44100 (relative %.2e); note start "
                "%.3f, expected %.3f (%.3f frames after note + latency: the player's 100- and 256-frame grids); above 22.05 kHz at "
                "most %.1f dB re the tone\n",
                hostRate, static_cast<long long>(latency), frequency, referenceFrequency, pitchError, start,
                expectedStart, lateness, worst);
    EXPECT_LT(std::fabs(pitchError), 1e-6) << hostRate;
    EXPECT_NEAR(start, expectedStart, 0.25) << hostRate;
    EXPECT_GE(lateness, -0.5) << hostRate;
    EXPECT_LT(lateness, 356.0 / ratio + 0.5) << hostRate;
    EXPECT_LT(worst, -90.0) << hostRate;
  }
}

}  // namespace
