// libFuzzer target: a preset table from outside goes through validatePresetTable,
// and a table it accepts is applied to the 13 instruments, which then play a short
// chord each for two 256-frame blocks. Every sample must be finite.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/engine.h"
#include "base/stereo_buffer.h"
#include "song/preset_table.h"
#include "synth/instrument.h"
#include "synth/voice.h"

namespace {

Engine& engine() {
  static Engine* instance = new Engine();  // kept for the process
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (!validatePresetTable(data, size).empty()) return 0;
  const std::vector<uint8_t> table(data, data + size);
  Engine& e = engine();
  e.applyPresets(table.data());

  float left[100], right[100];
  for (int k = 0; k < kPresetColumns; ++k) {
    Instrument& instrument = *e.instrument(k);
    // The chord takes its notes and velocities from the table itself.
    for (int i = 0; i < 4; ++i) instrument.noteOn(table[k * 7 + i] & 0x7F, table[k * 11 + i]);
    for (int request = 0; request < 6; ++request) {
      for (int i = 0; i < 100; ++i) left[i] = right[i] = 0.0f;
      instrument.render(StereoBuffer{left, right});
      for (int i = 0; i < 100; ++i)
        if (!std::isfinite(left[i]) || !std::isfinite(right[i])) __builtin_trap();
    }
    // Back to a quiet instrument for the next input.
    for (Voice* voice : instrument.voices)
      if (voice->active) stopVoice(*voice);
  }
  return 0;
}
