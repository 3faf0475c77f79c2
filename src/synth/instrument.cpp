#include "synth/instrument.h"

#include <algorithm>
#include <cstddef>
#include <new>

#include "base/lanes.h"
#include "base/memory.h"
#include "dsp/effect_chain.h"
#include "synth/module_set.h"
#include "synth/shared_tables.h"
#include "synth/unit_settings.h"
#include "synth/voice.h"
#include "synth/voice_render.h"

namespace {

constexpr std::size_t kBlockBytes = Instrument::kBlockFrames * sizeof(float);

void zeroBlock(StereoBuffer block) {
  fill(block.left, 0, kBlockBytes);
  fill(block.right, 0, kBlockBytes);
}

}  // namespace

Instrument::Instrument() {
  buildSharedTables();
  moduleSetCount = 1;
  sampleRate = 44100;
  for (ChannelState& channel : channels) channel.silenceCounter = 3;

  for (int i = 0; i < kLaneVoices; ++i) {
    voiceBuffers[i].left = allocateAlignedFloats(kBlockFrames, &voiceBufferStorage_[i][0]);
    voiceBuffers[i].right = allocateAlignedFloats(kBlockFrames, &voiceBufferStorage_[i][1]);
  }

  // Only channel 0 is ever used; the others keep their initial values and no buffers.
  ChannelState& channel = channels[0];
  channel.mix.left = allocateAlignedFloats(kBlockFrames, &channel.mixStorage[0]);
  channel.mix.right = allocateAlignedFloats(kBlockFrames, &channel.mixStorage[1]);
  channel.blockPosition = 0;
  channel.effectState = new EffectState();
  channel.lastModuleSet = nullptr;

  moduleSets[0] = new ModuleSet();
  // The records' memory, untouched until noteOn gives a slot its record.
  static_assert(alignof(Voice) <= alignof(std::max_align_t));
  voiceRecords_ = static_cast<Voice*>(allocate(kVoiceCount * sizeof(Voice)));
  for (Voice*& voice : voices) voice = &idleVoice_;

  // Allocated here rather than on first use, so that playing allocates nothing: the
  // voices' scratch pair (voices render one after another and the pair carries
  // nothing from one block to the next, so one pair serves them all) and the effect
  // chain's delay output pair. Their contents are overwritten before every use.
  voiceScratch_[0] = allocateAlignedFloats(kBlockFrames, &voiceScratchStorage_[0]);
  voiceScratch_[1] = allocateAlignedFloats(kBlockFrames, &voiceScratchStorage_[1]);
  EffectState& effects = *channel.effectState;
  effects.delayLeft = allocateAlignedFloats(kBlockFrames, &effects.delayStorage[0]);
  effects.delayRight = allocateAlignedFloats(kBlockFrames, &effects.delayStorage[1]);
  effects.capacity = kBlockFrames;
}

Voice* Instrument::addVoiceRecord() {
  const int32_t slot = voiceRecordCount;
  Voice* voice = new (&voiceRecords_[slot]) Voice();
  voice->state.scratchLeft = voiceScratch_[0];
  voice->state.scratchRight = voiceScratch_[1];
  voice->state.scratchCapacity = kBlockFrames;
  voices[slot] = voice;
  voiceRecordCount = slot + 1;
  return voice;
}

void Instrument::prepareEffects() {
  constexpr int kDelayOn = 220;
  ModuleSet& modules = *moduleSets[0];
  // Zero pages: a line's pages are touched as the delay first writes them, not here.
  if (modules.parameters.getInt(kDelayOn) != 0) modules.delay.updateSettings(channels[0].effectState->delay, sampleRate);
}

Instrument::~Instrument() {
  for (int32_t v = 0; v < voiceRecordCount; ++v) voiceRecords_[v].~Voice();
  release(voiceRecords_);
  delete moduleSets[0];
  for (ChannelState& channel : channels) {
    delete channel.effectState;
    release(channel.mixStorage[0]);
    release(channel.mixStorage[1]);
  }
  for (auto& storage : voiceBufferStorage_) {
    release(storage[0]);
    release(storage[1]);
  }
  release(voiceScratchStorage_[0]);
  release(voiceScratchStorage_[1]);
}

ParameterBlock& Instrument::parameters() { return moduleSets[0]->parameters; }

// Voices render their sources into blocks of their own, as many as the lanes filter
// side by side; then their filters run and they are added to the mix in voice order,
// so the mix is the same sum as one voice at a time.
void Instrument::renderBlock() {
  ChannelState& c = channels[0];
  zeroBlock(c.mix);
  const int groupSize = laneVoices();
  Voice* group[kLaneVoices];
  int32_t slots[kLaneVoices];
  bool sounded[kLaneVoices];
  int pending = 0;
  int32_t end = 0;
  for (int32_t v = 0; v < activeVoiceEnd; ++v) {
    Voice* voice = voices[v];
    if (voice->active != 1) continue;
    if (pending > 0 && voice->moduleSet != group[0]->moduleSet) {
      end = finishGroup(group, slots, sounded, pending, end);
      pending = 0;
    }
    advanceGlide(*voice);
    const StereoBuffer block = voiceBuffers[pending];
    zeroBlock(block);
    c.lastModuleSet = voice->moduleSet;
    group[pending] = voice;
    slots[pending] = v;
    sounded[pending] = renderVoiceSources(*voice->moduleSet, *voice, block, sampleRate);
    if (++pending == groupSize) {
      end = finishGroup(group, slots, sounded, pending, end);
      pending = 0;
    }
  }
  if (pending > 0) end = finishGroup(group, slots, sounded, pending, end);
  activeVoiceEnd = end;
  // Once any voice has rendered, the chain runs on every block so that tails decay.
  if (c.lastModuleSet != nullptr) {
    ModuleSet& modules = *c.lastModuleSet;
    runEffectChain(effectUnits(modules), *c.effectState, c.mix, effectChainSettings(modules.parameters), sampleRate);
  }
}

int32_t Instrument::finishGroup(Voice* const* group, const int32_t* slots, const bool* sounded, int count,
                                int32_t end) {
  Voice* filtered[kLaneVoices];
  StereoBuffer blocks[kLaneVoices];
  int filteredCount = 0;
  for (int i = 0; i < count; ++i) {
    if (!sounded[i]) continue;
    filtered[filteredCount] = group[i];
    blocks[filteredCount++] = voiceBuffers[i];
  }
  if (filteredCount > 0) finishVoices(*group[0]->moduleSet, filtered, blocks, filteredCount, sampleRate);
  ChannelState& c = channels[0];
  for (int i = 0; i < count; ++i) {
    // A voice that has fallen silent is freed, but its last block is still mixed.
    if (sounded[i])
      end = slots[i] + 1;
    else
      stopVoice(*group[i]);
    const StereoBuffer block = voiceBuffers[i];
    for (int n = 0; n < kBlockFrames; ++n) c.mix.left[n] += block.left[n];
    for (int n = 0; n < kBlockFrames; ++n) c.mix.right[n] += block.right[n];
  }
  return end;
}

void countSilence(int32_t& silenceCounter, const float* left, const float* right, int frames) {
  bool sound = false;
  int i = 0;
#if LANES_SSE2
  const __m128 threshold = _mm_set1_ps(0.01f);
  __m128 above = _mm_setzero_ps();
  for (; i + 4 <= frames; i += 4) {
    above = _mm_or_ps(above, _mm_cmpgt_ps(_mm_loadu_ps(left + i), threshold));
    above = _mm_or_ps(above, _mm_cmpgt_ps(_mm_loadu_ps(right + i), threshold));
  }
  sound = _mm_movemask_ps(above) != 0;
#endif
  for (; i < frames; ++i) sound |= (left[i] > 0.01f) | (right[i] > 0.01f);
  if (!sound) {
    silenceCounter = silenceCounter <= 2 ? 3 : silenceCounter + 1;
  } else if (silenceCounter > 2) {
    silenceCounter = 3;
  }
}

void Instrument::render(StereoBuffer out) {
  ChannelState& c = channels[0];
  if (c.silenceCounter >= kDormant) return;
  int remaining = kRequestFrames;
  int outPos = 0;
  while (remaining > 0) {
    if (c.blockPosition == 0) renderBlock();
    const int chunk = std::min(kBlockFrames - c.blockPosition, remaining);
    const float* left = c.mix.left + c.blockPosition;
    const float* right = c.mix.right + c.blockPosition;
    for (int i = 0; i < chunk; ++i) out.left[outPos + i] += left[i];
    for (int i = 0; i < chunk; ++i) out.right[outPos + i] += right[i];
    // Silence is counted per chunk; a held note-on (counter 1) suspends counting.
    if (c.silenceCounter != 1) countSilence(c.silenceCounter, left, right, chunk);
    remaining -= chunk;
    outPos += chunk;
    c.blockPosition += chunk;
    if (c.blockPosition == kBlockFrames) c.blockPosition = 0;
  }
}
