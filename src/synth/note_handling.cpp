// Note-on and note-off: voice allocation, stealing, glide set-up and release.
#include <algorithm>

#include "synth/instrument.h"
#include "synth/module_set.h"
#include "synth/shared_tables.h"
#include "synth/voice.h"

namespace {

// Among the voices sounding through moduleSet: the greatest age above 0 (lowest
// index on ties), else the lowest-indexed one; null when there is none. Only the
// first `count` slots can sound (the others hold the idle record).
Voice* chooseVictim(Voice* const* voices, int32_t count, const ModuleSet* moduleSet) {
  Voice* oldest = nullptr;
  Voice* first = nullptr;
  for (int i = 0; i < count; ++i) {
    Voice* voice = voices[i];
    if (voice->active != 1 || voice->moduleSet != moduleSet) continue;
    if (first == nullptr) first = voice;
    if (voice->state.age > 0.0f && (oldest == nullptr || voice->state.age > oldest->state.age)) oldest = voice;
  }
  return oldest != nullptr ? oldest : first;
}

}  // namespace

void Instrument::noteOn(uint8_t note, uint8_t velocity) {
  channels[0].silenceCounter = 1;
  if (note >= kNoteCount) return;  // above the note frequency table
  if (moduleSetCount == 0) return;
  ModuleSet& ms = *moduleSets[0];
  const ParameterBlock& parameters = ms.parameters;
  if (parameters.getInt(94) != 0) return;

  // The slots from voiceRecordCount on hold the idle record (inactive, no module
  // set, gate and note 0), so the searches stop there.
  const int32_t records = voiceRecordCount;
  int count = 0;
  for (int32_t v = 0; v < records; ++v) count += voices[v]->active == 1 && voices[v]->moduleSet == &ms;
  const float poly = parameters.getValue(2);

  Voice* voice = nullptr;
  bool fresh = false;
  int32_t freeSlot = 0;
  if (!(poly <= static_cast<float>(count))) {
    for (; freeSlot < records; ++freeSlot) {
      if (voices[freeSlot]->active == 0) {
        voice = voices[freeSlot];
        fresh = true;
        break;
      }
    }
    // The first free slot is the first never used one: it gets its record now.
    if (voice == nullptr && freeSlot < kVoiceCount) {
      voice = addVoiceRecord();
      fresh = true;
    }
  }
  if (voice == nullptr) {
    voice = chooseVictim(voices, records, &ms);
    if (voice == nullptr) return;
    voice->glideDistance = 0.0f;
    voice->level = 1.0f;
    voice->glideStep = 0.0f;
    voice->active = 1;
    voice->gate = 1;
    voice->note = 0;
    if (voice->moduleSet != nullptr) resetForRestart(voice->state, *voice->moduleSet);
  }

  VoiceState& state = voice->state;
  voice->level = static_cast<float>(velocity) * 0.0078125f;
  if (voice->moduleSet != &ms) {
    for (float& time : state.lfoTime) time = 0.0f;
    for (EnvelopeState& envelope : state.envelopeStates) Envelope::reset(envelope);
    voice->moduleSet = &ms;
  }

  voice->note = note;
  voice->targetFrequency = noteFrequencyTable[note];
  float& lastFrequency = ms.lastFrequency[0];
  if (lastFrequency == -1.0f) lastFrequency = voice->targetFrequency;  // the first note does not glide
  voice->frequency = lastFrequency;
  voice->glideDistance = voice->targetFrequency - lastFrequency;
  lastFrequency = voice->targetFrequency;
  const float glideTime = parameters.getValue(3);
  if (glideTime == 0.0f) {
    voice->glideStep = voice->glideDistance;
  } else {
    // sampleRate / 256 blocks per second
    voice->glideStep = voice->glideDistance / ((glideTime * static_cast<float>(sampleRate)) * 0.00390625f);
  }

  for (EnvelopeState& envelope : state.envelopeStates) Envelope::trigger(envelope);

  if (fresh) {
    voice->active = 1;
    activeVoiceEnd = std::max(activeVoiceEnd, freeSlot + 1);
    voice->gate = 1;
    for (int j = 0; j < 3; ++j) ms.oscillators[j].resetPhases(state.oscillatorStates[j]);
  }
}

void Instrument::noteOff(uint8_t note) {
  channels[0].silenceCounter = 0;
  for (int32_t v = 0; v < voiceRecordCount; ++v) {
    Voice* voice = voices[v];
    if (voice->note != note || voice->gate != 1) continue;
    voice->gate = 0;
    for (EnvelopeState& envelope : voice->state.envelopeStates) Envelope::release(envelope);
  }
}
