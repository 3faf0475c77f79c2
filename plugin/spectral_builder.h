// Builds the tables that parameter changes call for, on a thread of its own, and
// hands them to the audio thread, which takes each between two renders without a
// lock, an allocation or a wait: the spectral tables of waveform 6 (one pointer
// exchange each) and the distortion's waveshaper table (copied into place, instead
// of the 32768 power evaluations the distortion would otherwise make in its next
// block).
#pragma once
#include <atomic>
#include <cstdint>
#include <thread>

#include "dsp/distortion.h"
#include "dsp/spectral_wavetable.h"
#include "instrument_bytes.h"

class Instrument;

namespace plugin {

class SpectralBuilder {
 public:
  SpectralBuilder() = default;
  ~SpectralBuilder();
  SpectralBuilder(const SpectralBuilder&) = delete;
  SpectralBuilder& operator=(const SpectralBuilder&) = delete;

  // Control thread, no render running: gives every oscillator of `instrument` a
  // table (so that choosing waveform 6 later allocates nothing), notes the settings
  // its tables were built with, and starts the worker.
  void start(Instrument& instrument, const InstrumentBytes& bytes);
  void stop();

  // Audio thread: a parameter byte now in force.
  void noteByte(int index, uint8_t byte) { bytes_[index].store(byte, std::memory_order_relaxed); }
  // Audio thread: swaps in the tables finished since the last call.
  void install(Instrument& instrument);

  // Tables handed over so far (tests).
  uint32_t installed() const { return installed_.load(std::memory_order_relaxed); }
  uint32_t distortionTablesInstalled() const { return distortionInstalled_.load(std::memory_order_relaxed); }

 private:
  static constexpr int kOscillators = 3;
  struct Slot {
    float* spare = nullptr;                     // the table the worker builds into
    SpectralSettings built;                     // settings of the table in use or waiting
    std::atomic<bool> ready{false};             // spare holds a finished table for the audio thread
  };

  void work();
  SpectralSettings settingsOf(int oscillator) const;
  // The waveshaper's exponent and drive as the distortion computes them.
  void distortionSettings(float& exponent, float& drive) const;

  std::atomic<uint8_t> bytes_[259] = {};
  PhaseSource phases_;
  Slot slots_[kOscillators];
  std::atomic<bool> running_{false};
  std::atomic<uint32_t> installed_{0};
  // The distortion's table, built by the worker into a module of its own.
  Distortion* shaper_ = nullptr;
  float shaperExponent_ = 0.0f, shaperDrive_ = 0.0f;  // what the table in use was built for
  std::atomic<bool> shaperReady_{false};
  std::atomic<uint32_t> distortionInstalled_{0};
  std::thread worker_;
};

}  // namespace plugin
