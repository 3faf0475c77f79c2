// One full pass of the built-in song, rendered through the player's own start-up,
// sequencer and output device: the music must reach the output clean — no NaN in
// the float mix, no 16-bit sample at the clip limits, integrated loudness
// between -18 and -12 LUFS, no DC offset. And it must be exactly the pass the
// program has always played: the fingerprint of its 16-bit output is pinned, so a
// change that was meant to keep the output (a faster loop, a new vector path) and
// does not is caught here; a change to the song, the presets or the sound updates it.
// Sanitizer builds skip it: the render is about 9 million frames of synthesis.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <vector>

#include "app/builtin_data.h"
#include "app/run_program.h"
#include "audio/direct_sound_device.h"
#include "platform/offline/offline_platform.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SONG_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SONG_SANITIZED 1
#endif
#endif

namespace {

// A biquad in direct form I, double precision.
struct Biquad {
  double b0, b1, b2, a1, a2;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  double process(double x) {
    const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
  }
};

// The K-weighting of ITU-R BS.1770 at any sample rate: a high shelf (+4 dB above
// about 1.7 kHz) and a high-pass near 38 Hz, from their analogue prototypes.
Biquad highShelf(double rate) {
  const double f0 = 1681.974450955533, gainDb = 3.999843853973347, q = 0.7071752369554196;
  const double a = std::pow(10.0, gainDb / 40.0), w0 = 2.0 * std::numbers::pi * f0 / rate;
  const double alpha = std::sin(w0) / (2.0 * q), c = std::cos(w0), s = 2.0 * std::sqrt(a) * alpha;
  const double a0 = (a + 1) - (a - 1) * c + s;
  return {a * ((a + 1) + (a - 1) * c + s) / a0, -2 * a * ((a - 1) + (a + 1) * c) / a0,
          a * ((a + 1) + (a - 1) * c - s) / a0, 2 * ((a - 1) - (a + 1) * c) / a0, ((a + 1) - (a - 1) * c - s) / a0};
}

Biquad highPass(double rate) {
  const double f0 = 38.13547087602444, q = 0.5003270373238773;
  const double w0 = 2.0 * std::numbers::pi * f0 / rate, alpha = std::sin(w0) / (2.0 * q), c = std::cos(w0);
  const double a0 = 1 + alpha;
  return {(1 + c) / 2 / a0, -(1 + c) / a0, (1 + c) / 2 / a0, -2 * c / a0, (1 - alpha) / a0};
}

// Integrated loudness: 400 ms blocks every 100 ms, the absolute gate at -70 LUFS
// and the relative gate 10 LU below the mean of the blocks above it.
class LoudnessMeter {
 public:
  explicit LoudnessMeter(double rate) : hop(static_cast<int>(rate / 10)) {
    for (int c = 0; c < 2; ++c) {
      shelf[c] = highShelf(rate);
      pass[c] = highPass(rate);
    }
  }

  void add(double left, double right) {
    const double l = pass[0].process(shelf[0].process(left));
    const double r = pass[1].process(shelf[1].process(right));
    hopSum += l * l + r * r;
    if (++hopFrames == hop) {
      hops.push_back(hopSum / hop);
      hopSum = 0;
      hopFrames = 0;
    }
  }

  double integrated() const {
    std::vector<double> blocks;
    for (std::size_t i = 3; i < hops.size(); ++i) blocks.push_back((hops[i] + hops[i - 1] + hops[i - 2] + hops[i - 3]) / 4);
    const auto loudness = [](double power) { return -0.691 + 10.0 * std::log10(power); };
    const auto gatedMean = [&](double gate) {
      double sum = 0;
      int count = 0;
      for (double b : blocks) {
        if (b > 0 && loudness(b) > gate) {
          sum += b;
          ++count;
        }
      }
      return count ? sum / count : 0.0;
    };
    const double relativeGate = loudness(gatedMean(-70.0)) - 10.0;
    return loudness(gatedMean(relativeGate));
  }

 private:
  int hop;
  Biquad shelf[2]{}, pass[2]{};
  double hopSum = 0;
  int hopFrames = 0;
  std::vector<double> hops;
};

struct Listener final : PcmSink {
  LoudnessMeter meter{44100.0};
  uint64_t frames = 0;
  uint64_t clipped = 0;
  double sum[2] = {0, 0};
  int16_t peak = 0;
  uint64_t floatSamples = 0;
  uint64_t nans = 0;
  uint64_t fingerprint = 0xcbf29ce484222325u;  // FNV-1a, 64 bits, of every PCM byte

  void write(const void* bytes, uint32_t length) override {
    for (uint32_t i = 0; i < length; ++i)
      fingerprint = (fingerprint ^ static_cast<const uint8_t*>(bytes)[i]) * 0x100000001b3u;
    std::vector<int16_t> pcm(length / 2);
    std::memcpy(pcm.data(), bytes, length);
    for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
      for (int c = 0; c < 2; ++c) {
        const int16_t s = pcm[i + c];
        clipped += s == INT16_MAX || s == INT16_MIN;
        sum[c] += s;
        peak = std::max<int16_t>(peak, static_cast<int16_t>(std::abs(s)));
      }
      meter.add(pcm[i] / 32768.0, pcm[i + 1] / 32768.0);
      ++frames;
    }
  }

  static void observeMix(void* data, const StereoBuffer& mix, int count) {
    auto& self = *static_cast<Listener*>(data);
    for (int i = 0; i < count; ++i) self.nans += std::isnan(mix.left[i]) + std::isnan(mix.right[i]);
    self.floatSamples += 2 * static_cast<uint64_t>(count);
  }
};

TEST(RenderedPass, CleanAndInLoudnessRange) {
#ifdef SONG_SANITIZED
  GTEST_SKIP() << "the full-pass render runs in the normal build only";
#endif
  Listener listener;
  setOfflineSink(&listener);
  SongPlayer* player = createPlayer(offlinePlatform());
  loadAndOpen(*player, builtinSongImage, builtinPresetTable);
  auto* device = dynamic_cast<DirectSoundDevice*>(player->device);
  ASSERT_NE(device, nullptr);
  device->mixObserver = &Listener::observeMix;
  device->mixObserverData = &listener;
  player->loopEnabled = false;
  player->startSequencer();
  player->platform.joinThread(player->sequencerThread);
  player->sequencerThread = nullptr;
  setOfflineSink(nullptr);

  EXPECT_EQ(listener.frames, 8878100u);
  EXPECT_EQ(listener.floatSamples, 2 * listener.frames);
  EXPECT_EQ(listener.nans, 0u);
  EXPECT_EQ(listener.fingerprint, 0xdde263e19d4df530u) << std::hex << listener.fingerprint;
  EXPECT_EQ(listener.clipped, 0u);
  EXPECT_LT(listener.peak, 32000);
  const double loudness = listener.meter.integrated();
  EXPECT_GE(loudness, -18.0);
  EXPECT_LE(loudness, -12.0);
  for (int c = 0; c < 2; ++c) EXPECT_LT(std::abs(listener.sum[c] / listener.frames), 33.0) << "DC in channel " << c;
  std::printf("one pass: %.1f LUFS, peak %d, DC %.1f / %.1f\n", loudness, listener.peak,
              listener.sum[0] / listener.frames, listener.sum[1] / listener.frames);
}

}  // namespace
