/*
 * Keeps its own copy of the 259 parameter bytes, which the audio thread updates, and runs a worker
 * thread that polls that copy. The worker builds a spectral table for each oscillator on waveform
 * 6 whose settings differ from the last table built, and a new waveshaper table when the
 * distortion's exponent or drive changes. Each slot's spare buffer is filled by the worker and
 * published by a release store of ready. install on the audio thread acquires it and exchanges it
 * for the table in use, and the old table comes back as the next spare. start must run with no
 * render going; stop joins the worker.
 */
#include "spectral_builder.h"

#include <chrono>

#include <cstring>

#include "extended_precision.h"
#include "parameter_info.h"
#include "synth/instrument.h"
#include "base/memory.h"
#include "synth/module_set.h"
#include "synth/shared_tables.h"

namespace plugin {
namespace {
// The waveform integer that selects the spectral table; work builds only for oscillators whose
// waveform parameter reads this.
constexpr int32_t kSpectralWaveform = 6;
constexpr int32_t kSampleRate = 44100;
}  // namespace

SpectralBuilder::~SpectralBuilder() {
  // The worker is joined before the spare buffers and the shaper are freed, because it may still
  // be building into them.
  stop();
  for (Slot& slot : slots_) release(slot.spare);
  delete shaper_;
}

void SpectralBuilder::distortionSettings(float& exponent, float& drive) const {
  constexpr int kDrive = 217, kResolution = 218;
  // Example: a drive reading of 0.5 gives drive 1 + 16 x 0.5 = 9, and a resolution reading of 0.25
  // gives exponent 0.75.
  exponent = 1.0f - readValue(kResolution, bytes_[kResolution].load(std::memory_order_relaxed));
  drive = 1.0f + 16.0f * readValue(kDrive, bytes_[kDrive].load(std::memory_order_relaxed));
}

SpectralSettings SpectralBuilder::settingsOf(int j) const {
  auto byte = [this](int index) { return bytes_[index].load(std::memory_order_relaxed); };
  // Oscillator rows repeat every 23: for j = 1 the bandwidth, slope and harmonic are rows 43, 44
  // and 47, and the bandwidth scale and profile type are rows 253 and 250.
  const int b = 23 * j;
  SpectralSettings s;
  s.bandwidth = readValue(20 + b, byte(20 + b));
  s.slope = readValue(21 + b, byte(21 + b));
  s.harmonic = readValue(24 + b, byte(24 + b));
  s.bandwidthScale = readValue(252 + j, byte(252 + j));
  s.profileType = readInt(249 + j, byte(249 + j));
  s.sampleRate = kSampleRate;
  return s;
}

void SpectralBuilder::start(Instrument& instrument, const InstrumentBytes& bytes) {
  // The worker is stopped first, so nothing else touches the slots or bytes_ while they are reset.
  stop();
  installed_.store(0, std::memory_order_relaxed);
  // The shared phases (a build only reads them and their position, so every build
  // takes the same phases as start-up's).
  phases_ = randomPhases();
  for (int i = 0; i < 259; ++i) bytes_[i].store(bytes[i], std::memory_order_relaxed);
  ModuleSet& modules = *instrument.moduleSets[0];
  for (int j = 0; j < kOscillators; ++j) {
    SpectralWavetable& spectral = modules.oscillators[j].spectral;
    Slot& slot = slots_[j];
    if (spectral.table() == nullptr) {
      // A zero table with settings no parameters give: the first use of waveform 6
      // marks it stale and the worker builds it.
      spectral.updateSettings(-1.0f, -1.0f, -1.0f, -1.0f, -1, kSampleRate);
    }
    slot.built = spectral.settings();
    if (spectral.stale()) slot.built.profileType = -2;  // nothing built yet
    if (slot.spare == nullptr)
      slot.spare = static_cast<float*>(allocate(SpectralWavetable::kTableSize * sizeof(float)));
    slot.ready.store(false, std::memory_order_relaxed);
  }
  // The distortion's table for the settings it starts with, made here rather than
  // in its first block (the same table: the build is the same computation).
  Distortion& distortion = modules.distortion;
  distortionSettings(shaperExponent_, shaperDrive_);
  distortion.buildTable(shaperExponent_, shaperDrive_);
  if (shaper_ == nullptr) shaper_ = new Distortion();
  shaperReady_.store(false, std::memory_order_relaxed);
  distortionInstalled_.store(0, std::memory_order_relaxed);

  running_.store(true, std::memory_order_relaxed);
  worker_ = std::thread([this] { work(); });
}

void SpectralBuilder::stop() {
  running_.store(false, std::memory_order_relaxed);
  if (worker_.joinable()) worker_.join();
}

void SpectralBuilder::work() {
  const ExtendedPrecision precision;
  SpectralWorkspace* workspace = nullptr;  // made by the first build, kept for the next
  while (running_.load(std::memory_order_relaxed)) {
    bool built = false;
    for (int j = 0; j < kOscillators && running_.load(std::memory_order_relaxed); ++j) {
      Slot& slot = slots_[j];
      if (slot.ready.load(std::memory_order_acquire)) continue;  // the last one is not taken yet
      const int waveform = 18 + 23 * j;
      if (readInt(waveform, bytes_[waveform].load(std::memory_order_relaxed)) != kSpectralWaveform) continue;
      const SpectralSettings wanted = settingsOf(j);
      if (wanted == slot.built) continue;
      if (workspace == nullptr) workspace = new SpectralWorkspace();
      // The build writes only into the spare; the audio thread does not read it until ready
      // publishes it.
      SpectralWavetable::buildWaveform(wanted, slot.spare, SpectralWavetable::Method::banded, phases_, *workspace);
      slot.built = wanted;
      // Release order makes the table's contents visible to install's acquire load before it sees
      // ready.
      slot.ready.store(true, std::memory_order_release);
      built = true;
    }
    // While a finished shaper table waits, the worker leaves shaper_ and its recorded settings
    // alone, because install copies from them.
    if (!shaperReady_.load(std::memory_order_acquire)) {
      float exponent, drive;
      distortionSettings(exponent, drive);
      // shaperExponent_ and shaperDrive_ hold what the latest table was built for, so an unchanged
      // setting builds nothing.
      if (exponent != shaperExponent_ || drive != shaperDrive_) {
        shaper_->buildTable(exponent, drive);
        shaperExponent_ = exponent;
        shaperDrive_ = drive;
        shaperReady_.store(true, std::memory_order_release);
        built = true;
      }
    }
    // The worker sleeps only after a pass that built nothing, so a run of changes is worked
    // through without pauses.
    if (!built) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  delete workspace;
}

void SpectralBuilder::install(Instrument& instrument) {
  for (int j = 0; j < kOscillators; ++j) {
    Slot& slot = slots_[j];
    if (!slot.ready.load(std::memory_order_acquire)) continue;
    SpectralWavetable& spectral = instrument.moduleSets[0]->oscillators[j].spectral;
    // exchangeTable returns the table that was in use, which becomes the worker's next spare; the
    // release store below lets the worker build into it only after the exchange.
    slot.spare = spectral.exchangeTable(slot.spare, slot.built);
    installed_.fetch_add(1, std::memory_order_relaxed);
    slot.ready.store(false, std::memory_order_release);
  }
  if (shaperReady_.load(std::memory_order_acquire)) {
    Distortion& distortion = instrument.moduleSets[0]->distortion;
    // The table is copied rather than swapped, because the instrument's distortion owns its table
    // array.
    std::memcpy(distortion.table, shaper_->table, sizeof distortion.table);
    distortion.tableExponent = shaper_->tableExponent;
    distortion.tableDrive = shaper_->tableDrive;
    distortion.tableLinear = shaper_->tableLinear;
    distortion.tableSlope = shaper_->tableSlope;
    distortion.tableValid = true;
    distortionInstalled_.fetch_add(1, std::memory_order_relaxed);
    shaperReady_.store(false, std::memory_order_release);
  }
}

}  // namespace plugin
