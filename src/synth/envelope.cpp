#include "synth/envelope.h"

float Envelope::evaluate(EnvelopeState&) const { return 0.0f; }
