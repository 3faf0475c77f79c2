// The plugin's sound: one instrument in the engine (slot 0) at 44100 Hz, fed with a
// host's notes and parameter bytes and rendered into the host's buffers, resampled
// when the host runs at another rate. Free of the plugin framework, so tests can
// drive it directly.
//
// Threads: start, setHostRate and the destructor on a control thread while no
// render runs; setByte, noteOn, noteOff and render on the audio thread, which then
// allocates nothing, takes no lock and never waits. The spectral tables of
// waveform 6 that parameter changes call for are built on a worker thread of the
// stream's own and taken over by the audio thread between two renders.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "instrument_bytes.h"

class Engine;

namespace plugin {

class Resampler;
class SpectralBuilder;

class InstrumentStream {
 public:
  static constexpr int32_t kEngineRate = 44100;

  explicit InstrumentStream(double hostRate);
  ~InstrumentStream();
  InstrumentStream(const InstrumentStream&) = delete;
  InstrumentStream& operator=(const InstrumentStream&) = delete;

  // The host's sample rate; takes effect at the next start. Rates other than 44100
  // are resampled between 8000 and 768000 Hz where the build has a resampler; any
  // other rate (0, negative, not a number, absurd) leaves the stream silent.
  void setHostRate(double rate);
  // A fresh instrument with these bytes at host frame 0: no notes, effects at rest.
  void start(const InstrumentBytes& bytes);

  // Audio thread. A byte that differs from the one in force acts at the next
  // 100-frame boundary of the engine; notes at host frame `offset` of the next
  // render act at the first boundary at or after that frame.
  void setByte(int index, uint8_t byte);
  void noteOn(uint8_t note, uint8_t velocity, uint32_t offset);
  void noteOff(uint8_t note, uint32_t offset);
  // The next `frames` frames, scaled so that full scale of the player's 16-bit
  // output is 1.0: each sample is the engine's float times 4000 / 32768, exactly.
  void render(float* left, float* right, uint32_t frames);

  // Host frames between an event and its sound (the resampler's delay; 0 at 44100).
  uint32_t latency() const { return latency_; }
  // Where engine frame E comes out: host frame E x rate / 44100 + alignment().
  double alignment() const { return alignment_; }
  bool silent() const { return engine_ == nullptr; }
  // Engine frames rendered so far, the engine, and the spectral tables swapped in
  // since start (tests).
  int64_t engineFrames() const;
  Engine* engine() const { return engine_.get(); }
  uint32_t spectralTablesInstalled() const;
  uint32_t distortionTablesInstalled() const;

 private:
  int64_t engineFrameOf(uint32_t offset) const;
  void renderEngine(float* left, float* right, int32_t frames);
  void takeSpectralTables();
  bool measureResampler();

  double hostRate_ = 0.0;
  bool resampled_ = false;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<Resampler> resampler_;
  std::unique_ptr<SpectralBuilder> builder_;
  InstrumentBytes applied_{};
  int64_t hostPosition_ = 0;  // host frames rendered since start
  uint32_t latency_ = 0;
  double alignment_ = 0.0;  // host frames between engine frame E and its place E x rate / 44100
};

}  // namespace plugin
