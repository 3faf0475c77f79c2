#include "instrument_stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "app/engine.h"
#include "extended_precision.h"
#include "song/preset_table.h"
#include "spectral_builder.h"
#include "synth/instrument.h"
#include "synth/module_set.h"

#if SONG_HAVE_SOXR
#include <soxr.h>
#endif

namespace plugin {

namespace {
// Full scale of the player's 16-bit output (engine float x 4000 = 32768) as 1.0;
// both factors are exact, so the host sees exactly the converted value before rounding.
inline float toHostScale(float x) { return (x * 4000.0f) * 0.000030517578125f; }
constexpr uint32_t kSlice = 256;  // host frames handled per step
}  // namespace

// Turns the engine's 44100 Hz stream into the host's rate. Created off the audio
// thread; fed in 100-frame pieces, so its buffers reach their size in the first
// renders of start() and never grow while playing.
class Resampler {
 public:
#if SONG_HAVE_SOXR
  static constexpr bool kAvailable = true;
  explicit Resampler(double rate) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    soxr_ = soxr_create(InstrumentStream::kEngineRate, rate, 2, &error, &io, &quality, &runtime);
    if (error != nullptr) soxr_ = nullptr;
  }
  ~Resampler() {
    if (soxr_ != nullptr) soxr_delete(soxr_);
  }
  bool ok() const { return soxr_ != nullptr; }
  // Pushes `frames` engine frames and appends what comes out to the queue.
  void push(const float* left, const float* right, int32_t frames) {
    const float* in[2] = {left, right};
    std::size_t consumed = 0;
    while (true) {
      const std::size_t room = kQueue - queued_;
      float* out[2] = {left_ + queued_, right_ + queued_};
      std::size_t done = 0, produced = 0;
      const float* rest[2] = {in[0] + consumed, in[1] + consumed};
      soxr_process(soxr_, rest, static_cast<std::size_t>(frames) - consumed, &done, out, room, &produced);
      consumed += done;
      queued_ += produced;
      if (consumed >= static_cast<std::size_t>(frames) && produced < room) break;
      if (produced == 0 && done == 0) break;
    }
  }
#else
  static constexpr bool kAvailable = false;
  explicit Resampler(double) {}
  bool ok() const { return false; }
  void push(const float*, const float*, int32_t) {}
#endif
  std::size_t queued() const { return queued_; }
  // Takes `frames` (at most queued()) from the front of the queue.
  void take(float* left, float* right, std::size_t frames) {
    std::memcpy(left, left_, frames * sizeof(float));
    std::memcpy(right, right_, frames * sizeof(float));
    std::memmove(left_, left_ + frames, (queued_ - frames) * sizeof(float));
    std::memmove(right_, right_ + frames, (queued_ - frames) * sizeof(float));
    queued_ -= frames;
  }

 private:
  static constexpr std::size_t kQueue = 8192;  // far above one slice plus one piece's output
#if SONG_HAVE_SOXR
  soxr_t soxr_ = nullptr;
#endif
  float left_[kQueue] = {};
  float right_[kQueue] = {};
  std::size_t queued_ = 0;
};

InstrumentStream::InstrumentStream(double hostRate) : builder_(std::make_unique<SpectralBuilder>()) {
  setHostRate(hostRate);
}

InstrumentStream::~InstrumentStream() = default;

void InstrumentStream::setHostRate(double rate) { hostRate_ = rate; }

void InstrumentStream::start(const InstrumentBytes& bytes) {
  const ExtendedPrecision precision;
  builder_->stop();
  engine_.reset();
  resampler_.reset();
  hostPosition_ = 0;
  latency_ = 0;
  applied_ = bytes;
  const bool direct = hostRate_ == static_cast<double>(kEngineRate);
  const bool resampled = !direct && Resampler::kAvailable && hostRate_ >= 8000.0 && hostRate_ <= 768000.0;
  if (!direct && !resampled) return;  // silent

  uint8_t table[kPresetTableBytes] = {};
  for (int i = 0; i < kPresetRows; ++i) table[kPresetColumns * i] = bytes[i];
  engine_ = std::make_unique<Engine>(table, 1u);
  engine_->buildSpectralTables();
  Instrument& instrument = *engine_->instrument(0);
  ModuleSet& modules = *instrument.moduleSets[0];
  // The delay lines exist from the start, so that switching the delay on while playing
  // allocates nothing (their length never depends on the settings); the part the
  // longest times use is made resident.
  modules.delay.prepare(instrument.channels[0].effectState->delay, kEngineRate, DelaySettings{1000, 1000, 0.0f});
  builder_->start(instrument, bytes);

  resampled_ = resampled;
  if (resampled) {
    if (!measureResampler()) {
      engine_.reset();
      return;
    }
    resampler_ = std::make_unique<Resampler>(hostRate_);
    if (!resampler_->ok()) {
      engine_.reset();
      resampler_.reset();
    }
  }
}

bool InstrumentStream::measureResampler() {
  // Two figures of the resampler, taken from a probe of its own: the host frame at
  // which an impulse at engine frame K comes out (the filter's centre, in host
  // frames after K's own place), and how many engine frames it takes in before its
  // first output. From them: where an engine frame lands on the host's clock, and
  // the latency to report so that every note can be placed exactly.
  constexpr int32_t kPiece = Engine::kRequestFrames;
  constexpr int32_t kImpulseAt = 100 * kPiece;
  Resampler probe(hostRate_);
  if (!probe.ok()) return false;
  float zeros[kPiece] = {};
  float impulse[kPiece] = {};
  impulse[0] = 1.0f;
  int64_t fed = 0, firstOutputAfter = -1;
  std::vector<float> left, right;
  left.reserve(1 << 20);
  right.reserve(1 << 20);
  float l[kSlice], r[kSlice];
  while (fed < 40 * kImpulseAt) {
    probe.push(fed == kImpulseAt ? impulse : zeros, zeros, kPiece);
    fed += kPiece;
    if (firstOutputAfter < 0 && probe.queued() > 0) firstOutputAfter = fed;
    while (probe.queued() > 0) {
      const std::size_t n = std::min<std::size_t>(probe.queued(), kSlice);
      probe.take(l, r, n);
      left.insert(left.end(), l, l + n);
    }
    if (fed > kImpulseAt && static_cast<double>(left.size()) > (kImpulseAt + 4 * firstOutputAfter) * hostRate_ / kEngineRate)
      break;
  }
  std::size_t peak = 0;
  for (std::size_t i = 1; i + 1 < left.size(); ++i)
    if (std::fabs(left[i]) > std::fabs(left[peak])) peak = i;
  if (peak == 0 || peak + 1 >= left.size() || firstOutputAfter < 0) return false;
  // The peak between samples: the vertex of the parabola through three.
  const double a = left[peak - 1], b = left[peak], c = left[peak + 1];
  const double denominator = a - 2.0 * b + c;
  const double vertex = static_cast<double>(peak) + (denominator != 0.0 ? 0.5 * (a - c) / denominator : 0.0);
  const double ratio = hostRate_ / kEngineRate;
  alignment_ = vertex - kImpulseAt * ratio;
  latency_ = static_cast<uint32_t>(std::ceil(std::max(alignment_, 0.0) + (firstOutputAfter + 2 * kPiece) * ratio));
  return true;
}

int64_t InstrumentStream::engineFrames() const { return engine_ ? engine_->framePosition() : 0; }

uint32_t InstrumentStream::spectralTablesInstalled() const { return builder_->installed(); }
uint32_t InstrumentStream::distortionTablesInstalled() const { return builder_->distortionTablesInstalled(); }

int64_t InstrumentStream::engineFrameOf(uint32_t offset) const {
  const int64_t host = hostPosition_ + offset;
  if (!resampled_) return host;
  // The host frame at which the note is to be heard (the reported latency later),
  // on the engine's clock.
  return static_cast<int64_t>(
      std::floor((static_cast<double>(host + latency_) - alignment_) * kEngineRate / hostRate_ + 1e-9));
}

void InstrumentStream::setByte(int index, uint8_t byte) {
  if (engine_ == nullptr || index < 0 || index >= kPresetRows || applied_[index] == byte) return;
  applied_[index] = byte;
  engine_->setParameter(0, index, byte, engine_->framePosition());
  builder_->noteByte(index, byte);
}

void InstrumentStream::noteOn(uint8_t note, uint8_t velocity, uint32_t offset) {
  if (engine_ != nullptr) engine_->noteOn(0, note, velocity, engineFrameOf(offset));
}

void InstrumentStream::noteOff(uint8_t note, uint32_t offset) {
  if (engine_ != nullptr) engine_->noteOff(0, note, engineFrameOf(offset));
}

void InstrumentStream::takeSpectralTables() { builder_->install(*engine_->instrument(0)); }

void InstrumentStream::renderEngine(float* left, float* right, int32_t frames) {
  engine_->render(frames, left, right, nullptr);
  for (int32_t i = 0; i < frames; ++i) {
    left[i] = toHostScale(left[i]);
    right[i] = toHostScale(right[i]);
  }
}

void InstrumentStream::render(float* left, float* right, uint32_t frames) {
  if (engine_ == nullptr) {
    std::fill(left, left + frames, 0.0f);
    std::fill(right, right + frames, 0.0f);
    return;
  }
  const ExtendedPrecision precision;
  takeSpectralTables();
  if (!resampled_) {
    for (uint32_t done = 0; done < frames;) {
      const uint32_t n = std::min(kSlice, frames - done);
      renderEngine(left + done, right + done, static_cast<int32_t>(n));
      done += n;
    }
  } else {
    float pieceLeft[Engine::kRequestFrames];
    float pieceRight[Engine::kRequestFrames];
    for (uint32_t done = 0; done < frames;) {
      const uint32_t n = std::min(kSlice, frames - done);
      while (resampler_->queued() < n) {
        renderEngine(pieceLeft, pieceRight, Engine::kRequestFrames);
        resampler_->push(pieceLeft, pieceRight, Engine::kRequestFrames);
      }
      resampler_->take(left + done, right + done, n);
      done += n;
    }
  }
  hostPosition_ += frames;
}

}  // namespace plugin
