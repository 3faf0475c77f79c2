#include "synth/module_set.h"

#include "synth/shared_tables.h"

// Members are built in declaration order. The first oscillator of the process
// builds the random-phase table and the first noise generator the noise table.
ModuleSet::ModuleSet()
    : oscillators{{*this, 0}, {*this, 1}, {*this, 2}},
      lfos{{*this, 0}, {*this, 1}, {*this, 2}, {*this, 3}},
      envelopes{{*this, 0}, {*this, 1}, {*this, 2}, {*this, 3}},
      lastFrequency{-1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f,
                    -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f},
      noise(*this),
      filters{VoiceFilter{FilterKind::lowPass}, VoiceFilter{FilterKind::highPass}, VoiceFilter{FilterKind::bandPass},
              VoiceFilter{FilterKind::notch}} {
  // Both builds happen at most once in the process and in this order whoever asks
  // first, so this only guarantees that the tables exist once a module set does.
  buildRandomPhaseTable();
  buildNoiseTable();
}
