#include "synth/module_set.h"

#include "synth/shared_tables.h"

// Members are built in declaration order.
ModuleSet::ModuleSet()
    : oscillators{{*this, 0}, {*this, 1}, {*this, 2}},
      lfos{{*this, 0}, {*this, 1}, {*this, 2}, {*this, 3}},
      envelopes{{*this, 0}, {*this, 1}, {*this, 2}, {*this, 3}},
      lastFrequency{-1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f,
                    -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f},
      noise(*this),
      filters{VoiceFilter{FilterKind::lowPass}, VoiceFilter{FilterKind::highPass}, VoiceFilter{FilterKind::bandPass},
              VoiceFilter{FilterKind::notch}} {
  // The tables exist once a module set does (they are built once in the process).
  buildSharedTables();
}
