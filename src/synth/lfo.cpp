#include "synth/lfo.h"

float Lfo::evaluate(float, float) const { return 0.0f; }
