#include "synth/module_set.h"

ModuleSet::ModuleSet()
    : oscillators{{*this, 0}, {*this, 1}, {*this, 2}},
      lfos{{*this, 0}, {*this, 1}, {*this, 2}, {*this, 3}},
      envelopes{{*this, 0}, {*this, 1}, {*this, 2}, {*this, 3}},
      lastFrequency{-1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f,
                    -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f},
      noise(*this),
      filters{{*this, FilterKind::lowPass}, {*this, FilterKind::highPass}, {*this, FilterKind::bandPass},
              {*this, FilterKind::notch}},
      phaser(*this),
      flanger(*this),
      distortion(*this),
      delay(*this),
      reverb(*this) {}
