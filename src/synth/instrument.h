// One polyphonic synthesizer: 256 voices through one module set, rendered in
// 256-frame blocks and served to the device 100 frames at a time.
#pragma once
#include <cstdint>

#include "base/stereo_buffer.h"
#include "dsp/effect_state.h"
#include "synth/parameter_block.h"
#include "synth/voice.h"

class ModuleSet;

struct ChannelState {
  StereoBuffer mix{};          // the current 256-frame block
  int32_t blockPosition = 0;   // next frame to hand out; 0 = render a new block first
  EffectState* effectState = nullptr;
  ModuleSet* lastModuleSet = nullptr;
  int32_t silenceCounter = 3;  // 1 note on, 0 note off, 3..999 silent chunks, >= 1000 dormant
  void* mixStorage[2] = {};
};

class Instrument {
 public:
  static constexpr int kVoiceCount = 256;
  static constexpr int kBlockFrames = 256;
  static constexpr int kRequestFrames = 100;
  static constexpr int kChannelCount = 16;
  static constexpr int32_t kDormant = 1000;  // silenceCounter from which render does nothing

  Instrument();
  // The player never destroys its instruments; tests and tools do.
  ~Instrument();
  Instrument(const Instrument&) = delete;
  Instrument& operator=(const Instrument&) = delete;

  // Adds the next 100 frames into out.
  void render(StereoBuffer out);
  void noteOn(uint8_t note, uint8_t velocity);
  void noteOff(uint8_t note);

  ParameterBlock& parameters();

  // Renders the next 256-frame block of channel 0 into its mix (render does this
  // whenever the block position is 0).
  void renderBlock();
  // Gives slot voiceRecordCount its own record, as constructed, and returns it
  // (noteOn calls it when every slot below is busy). The records' memory is
  // allocated with the instrument but not touched until a slot first needs it, as
  // the 256 records of an instrument are 400 KB and a song uses few of them: no
  // allocation here, but the first write of a record may cost a page fault.
  Voice* addVoiceRecord();
  // Creates the delay lines when the current settings have the delay on, as its first
  // block would, so that playing allocates nothing. Start-up only (before any render).
  void prepareEffects();

  int32_t moduleSetCount = 0;
  ModuleSet* moduleSets[1] = {};
  // Every slot points at a voice record. A slot that has never started a note points
  // at the instrument's idle record, a voice as constructed, which nothing writes;
  // the slots below voiceRecordCount have records of their own.
  Voice* voices[kVoiceCount] = {};
  int32_t voiceRecordCount = 0;
  // The blocks of up to kLaneVoices voices rendered before their filters run side by side.
  StereoBuffer voiceBuffers[kLaneVoices]{};
  ChannelState channels[kChannelCount];
  int32_t sampleRate = 44100;
  // One past the highest voice slot that may be active: noteOn, the only place voices
  // start, raises it, and each block lowers it to one past the last voice still active,
  // so blocks do not visit the idle slots above.
  int32_t activeVoiceEnd = 0;

 private:
  // Filters and mixes the `count` voices whose blocks are in voiceBuffers (slots in
  // `slots`, `sounded` from their sources), in voice order; returns the new active end.
  int32_t finishGroup(Voice* const* group, const int32_t* slots, const bool* sounded, int count, int32_t end);

  void* voiceBufferStorage_[kLaneVoices][2] = {};
  void* voiceScratchStorage_[2] = {};
  float* voiceScratch_[2] = {};  // the scratch pair all voices share
  Voice idleVoice_;
  Voice* voiceRecords_ = nullptr;  // room for kVoiceCount records, built slot by slot
};

// Updates a silence counter for one chunk handed to the device. A chunk is silent
// when no sample, left or right, is greater than +0.01 (negative samples never count).
void countSilence(int32_t& silenceCounter, const float* left, const float* right, int frames);
