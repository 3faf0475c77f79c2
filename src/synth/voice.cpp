#include "synth/voice.h"

Voice::Voice() {}
void advanceGlide(Voice&) {}
void stopVoice(Voice&) {}
