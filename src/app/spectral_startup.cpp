#include "app/spectral_startup.h"

#include "synth/instrument.h"
#include "synth/module_set.h"

// Builds the spectral wavetables that the loaded presets ask for: every oscillator
// whose waveform is 6, in instrument, module set and oscillator order. An
// oscillator whose settings equal those of one built earlier in the pass shares
// that table, which is the table a build would give, since every build takes the
// same phases. The builds share one scratch workspace, released when the pass ends.
void buildSpectralTables(Instrument* const* instruments, int32_t count) {
  constexpr int32_t kSpectralWaveform = 6;
  constexpr int32_t kSampleRate = 44100;
  constexpr int kMostTables = 16 * 3;  // a table per oscillator of 16 one-module-set instruments
  SpectralWavetable* built[kMostTables];
  int builtCount = 0;
  SpectralWorkspace* workspace = nullptr;  // created by the first build
  for (int32_t i = 0; i < count; ++i) {
    Instrument* instrument = instruments[i];
    if (instrument == nullptr) continue;
    for (int32_t m = 0; m < instrument->moduleSetCount; ++m) {
      ModuleSet& set = *instrument->moduleSets[m];
      const ParameterBlock& parameters = set.parameters;
      for (int32_t j = 0; j < 3; ++j) {
        const int32_t base = 23 * j;
        if (parameters.getInt(18 + base) != kSpectralWaveform) continue;
        SpectralWavetable& spectral = set.oscillators[j].spectral;
        spectral.updateSettings(parameters.getValue(20 + base), parameters.getValue(252 + j),
                                parameters.getValue(21 + base), parameters.getValue(24 + base),
                                parameters.getInt(249 + j), kSampleRate);
        if (!spectral.stale()) continue;
        bool shared = false;
        for (int t = 0; t < builtCount && !shared; ++t) shared = spectral.shareBuiltTwin(*built[t]);
        if (shared) continue;
        if (workspace == nullptr) workspace = new SpectralWorkspace();
        spectral.build(workspace);
        if (builtCount < kMostTables) built[builtCount++] = &spectral;
      }
    }
  }
  delete workspace;
}
