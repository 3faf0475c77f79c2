/*
 * Handles a voice slot from construction, through its per-block glide, to stopping and restarting.
 * stopVoice clears the slot's fields and, once a module set is attached, its filter, noise,
 * oscillator, envelope and key-synced LFO state. resetForRestart clears the same state except the
 * oscillator states and slot fields, so phases carry into the new note.
 */
#include "synth/voice.h"

#include "base/memory.h"
#include "synth/module_set.h"

Voice::Voice() {
  frequency = 440.0f;
  targetFrequency = 440.0f;
  stopVoice(*this);
}

Voice::~Voice() {
  release(state.scratchStorage[0]);
  release(state.scratchStorage[1]);
}

void advanceGlide(Voice& voice) {
  // glideStep is added in both branches, so its sign carries the direction. The clamp puts the
  // last step exactly on the target: 445 towards 440 with step -3 gives 442, then 440.
  if (voice.frequency > voice.targetFrequency) {
    voice.frequency = voice.frequency + voice.glideStep;
    if (voice.frequency < voice.targetFrequency) voice.frequency = voice.targetFrequency;
  } else if (voice.frequency < voice.targetFrequency) {
    voice.frequency = voice.frequency + voice.glideStep;
    if (voice.frequency > voice.targetFrequency) voice.frequency = voice.targetFrequency;
  }
}

namespace {

void clearFiltersAndNoise(VoiceState& state) {
  state.age = 0.0f;
  for (BiquadSection& section : state.filterSections) section = BiquadSection{};
  state.noiseLevelMemory[0] = 0.0f;
  state.noiseLevelMemory[1] = 0.0f;
}

void resetEnvelopesAndSyncedLfos(VoiceState& state, const ModuleSet& moduleSet) {
  for (EnvelopeState& envelope : state.envelopeStates) Envelope::reset(envelope);
  for (int k = 0; k < 4; ++k) {
    // Parameter 137 + 4k is LFO k's key-sync switch (137, 141, 145, 149). LFOs without it keep
    // their time and output across notes.
    if (moduleSet.parameters.getInt(137 + 4 * k) != 0) {  // key sync
      state.lfoTime[k] = 0.0f;
      state.lfoOutput[k] = 0.0f;
    }
  }
}

}  // namespace

void resetForRestart(VoiceState& state, const ModuleSet& moduleSet) {
  clearFiltersAndNoise(state);
  resetEnvelopesAndSyncedLfos(state, moduleSet);
}

void stopVoice(Voice& voice) {
  voice.level = 1.0f;
  voice.glideDistance = 0.0f;
  voice.glideStep = 0.0f;
  voice.active = 0;
  voice.gate = 0;
  voice.note = 0;
  // Without a module set the key-sync switches cannot be read, so the state is left alone. The
  // constructor takes this path while the state is still value-initialised.
  if (voice.moduleSet == nullptr) return;
  VoiceState& state = voice.state;
  clearFiltersAndNoise(state);
  for (OscillatorState& oscillator : state.oscillatorStates) oscillator = OscillatorState{};
  resetEnvelopesAndSyncedLfos(state, *voice.moduleSet);
}
