/*
 * Owns up to sixteen instruments and a ring buffer of timed note and parameter events, and renders
 * the mix in fixed requests of kRequestFrames frames. render hands out frames from the current
 * request and calls renderRequest when that request is used up. renderRequest first applies every
 * queued event whose frame is at or before position_, then mixes the present instruments and
 * converts the block to 16-bit PCM.
 */
#include "app/engine.h"

#include <algorithm>

#include "app/spectral_startup.h"
#include "audio/direct_sound_device.h"
#include "song/preset_table.h"
#include "synth/instrument.h"

// The request size must equal the device's block, so the engine's requests line up with the
// player's.
static_assert(Engine::kRequestFrames == DirectSoundDevice::kBlockFrames);

Engine::Engine(const uint8_t* presetTable, uint32_t slots) {
  for (int i = 0; i < kSlotCount; ++i) {
    if ((slots >> i & 1) == 0) continue;
    instruments_[i] = new Instrument();
    instruments_[i]->sampleRate = kSampleRate;
  }
  if (presetTable != nullptr) applyPresets(presetTable);
}

Engine::~Engine() {
  for (Instrument* instrument : instruments_) delete instrument;
}

void Engine::applyPresets(const uint8_t* presetTable) { applyPresetTable(instruments_, presetTable); }

void Engine::buildSpectralTables() { ::buildSpectralTables(instruments_, kSlotCount); }

void Engine::prepareEffects() {
  for (Instrument* instrument : instruments_)
    if (instrument != nullptr) instrument->prepareEffects();
}

Instrument* Engine::instrument(int32_t slot) const {
  return slot >= 0 && slot < kSlotCount ? instruments_[slot] : nullptr;
}

bool Engine::queue(const Event& event) {
  if (eventCount_ == kEventCapacity) return false;
  // This is the ring buffer's tail: with head 4090 and 10 events waiting, the new event goes to
  // index 4100 % 4096 = 4.
  Event& slot = events_[(eventHead_ + eventCount_) % kEventCapacity];
  slot = event;
  // Kept in the order given: an earlier frame than the last one waits with it.
  slot.frame = std::max(event.frame, lastEventFrame_);
  lastEventFrame_ = slot.frame;
  ++eventCount_;
  return true;
}

bool Engine::noteOn(int32_t slot, uint8_t note, uint8_t velocity, int64_t frame) {
  // An absent slot counts as handled, so true here means the event was ignored, not queued.
  if (instrument(slot) == nullptr) return true;
  return queue({frame, EventKind::NoteOn, static_cast<uint8_t>(slot), note, velocity, 0});
}

bool Engine::noteOff(int32_t slot, uint8_t note, int64_t frame) {
  if (instrument(slot) == nullptr) return true;
  return queue({frame, EventKind::NoteOff, static_cast<uint8_t>(slot), note, 0, 0});
}

bool Engine::setParameter(int32_t slot, int32_t index, uint8_t byte, int64_t frame) {
  if (instrument(slot) == nullptr || index < 0 || index >= kPresetRows) return true;
  return queue({frame, EventKind::Parameter, static_cast<uint8_t>(slot), byte, 0, static_cast<uint16_t>(index)});
}

void Engine::deliverNoteOn(int32_t slot, uint8_t note, uint8_t velocity) {
  if (Instrument* target = instrument(slot)) target->noteOn(note, velocity);
}

void Engine::deliverNoteOff(int32_t slot, uint8_t note) {
  if (Instrument* target = instrument(slot)) target->noteOff(note);
}

void Engine::apply(const Event& event) {
  // There is no null check because queue takes events only for slots that instrument() found
  // present, and only the constructor fills slots.
  Instrument& target = *instruments_[event.slot];
  switch (event.kind) {
    case EventKind::NoteOn:
      target.noteOn(event.note, event.velocity);
      break;
    case EventKind::NoteOff:
      target.noteOff(event.note);
      break;
    case EventKind::Parameter:
      applyPresetByte(target, event.index, event.note);
      break;
  }
}

// One request at position_ (a multiple of 100): the events due, then the device's
// block: a mix of +0, every instrument in slot order, the 16-bit conversion.
void Engine::renderRequest() {
  // Example: an event for frame 150 given at position 0 waits through the requests at 0 and 100
  // and is applied before the request at 200.
  while (eventCount_ > 0 && events_[eventHead_].frame <= position_) {
    apply(events_[eventHead_]);
    eventHead_ = (eventHead_ + 1) % kEventCapacity;
    --eventCount_;
  }
  std::fill_n(mixLeft_, kRequestFrames, 0.0f);
  std::fill_n(mixRight_, kRequestFrames, 0.0f);
  const StereoBuffer mix{mixLeft_, mixRight_};
  for (Instrument* instrument : instruments_)
    if (instrument != nullptr) instrument->render(mix);
  level_ = DirectSoundDevice::convertBlock(mix, pcm_, kRequestFrames);
  used_ = 0;
}

void Engine::render(int32_t frames, float* left, float* right, int16_t* pcm) {
  int32_t done = 0;
  while (done < frames) {
    // used_ starts at kRequestFrames, so the first call mixes request 0 before it hands out any
    // frame.
    if (used_ == kRequestFrames) renderRequest();
    // Example: asking for 250 frames with 30 of the current request already used gives 70 frames,
    // then 100, then 80 from the next two requests.
    const int32_t count = std::min(frames - done, kRequestFrames - used_);
    if (left != nullptr) std::copy_n(mixLeft_ + used_, count, left + done);
    if (right != nullptr) std::copy_n(mixRight_ + used_, count, right + done);
    if (pcm != nullptr) std::copy_n(pcm_ + 2 * used_, 2 * count, pcm + 2 * done);
    used_ += count;
    done += count;
    position_ += count;
  }
}
