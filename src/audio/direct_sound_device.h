// Streams the mixed generators as 16-bit stereo PCM into a looping sound buffer,
// one 100-frame block at a time, never more than 1/8 of the buffer ahead of the
// play cursor.
#pragma once
#include <cstdint>

#include "audio/audio_device.h"
#include "audio/sound_buffer.h"
#include "audio/stereo_buffer.h"
#include "platform/platform.h"

class DirectSoundDevice : public AudioDevice {
 public:
  static constexpr int kBlockFrames = 100;
  static constexpr uint32_t kBlockBytes = 400;
  static constexpr int kGeneratorSlots = 256;

  explicit DirectSoundDevice(const Platform& platform);

  bool init(void* window, int32_t milliseconds) override;
  void addGenerator(Instrument* generator, int32_t tag) override;
  void removeGenerator(Instrument* generator) override;
  bool renderBlock() override;
  bool start() override;
  void stop() override;
  int64_t framesWritten() override { return frameCounter; }
  bool prime() override;
  float outputLevel() override { return lastLevel; }

  bool createBuffer();
  bool aheadOfPlayCursor();
  bool writeBlock(const int16_t* block);

  const Platform& platform;
  SoundSystem* directSound = nullptr;
  SoundBuffer* soundBuffer = nullptr;
  uint32_t writeOffset = 0;
  uint32_t bufferBytes = 176400;
  StereoBuffer mixBlock{};
  int16_t* pcmBlock = nullptr;  // 100 frames, left then right
  float lastLevel = 0.0f;
  Instrument* generators[kGeneratorSlots] = {};
  int32_t generatorTags[kGeneratorSlots];
  int64_t frameCounter = 0;
};
