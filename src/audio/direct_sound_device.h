// Streams the mixed generators as 16-bit stereo PCM into a looping sound buffer,
// one 100-frame block at a time, never more than 1/8 of the buffer ahead of the
// play cursor. While it is that far ahead, renderBlock waits: 1 ms, or until the
// card has moved the play cursor where the platform can say so.
#pragma once
#include <cstdint>

#include "audio/audio_device.h"
#include "audio/platform.h"
#include "audio/sound_buffer.h"
#include "base/stereo_buffer.h"

// Called by renderBlock with the mixed block before it is converted (for tools
// that record the float mix). Must not allocate or block.
using MixObserver = void (*)(void* data, const StereoBuffer& mix, int frames);

class DirectSoundDevice : public AudioDevice {
 public:
  static constexpr int kBlockFrames = 100;
  static constexpr uint32_t kBlockBytes = 400;
  static constexpr int kGeneratorSlots = 256;
  static constexpr uint32_t kFramesPerSecond = 44100;
  static constexpr uint32_t kBytesPerFrame = 4;
  static constexpr float kSampleScale = 4000.0f;
  static constexpr float kLevelFactor = 0.02f;
  // The longest wait for a play cursor move, where the platform signals moves: longer
  // than the longest pause between two sound callbacks (4096 frames, 93 ms), so that
  // it does not end waits while the card plays, and shorter than the write-ahead limit
  // (125 ms), so that a move the card failed to signal is seen while sound is queued.
  static constexpr uint32_t kPlayCursorWaitMicroseconds = 100000;

  explicit DirectSoundDevice(const Platform& platform);
  ~DirectSoundDevice() override;
  DirectSoundDevice(const DirectSoundDevice&) = delete;
  DirectSoundDevice& operator=(const DirectSoundDevice&) = delete;

  bool init(void* window, int32_t milliseconds) override;
  void addGenerator(Instrument* generator, int32_t tag) override;
  void removeGenerator(Instrument* generator) override;
  bool renderBlock() override;
  // The second half of renderBlock: the mix observer, the conversion of mixBlock
  // and its write, for a caller that has mixed the block itself (songrender's
  // parallel render, which mixes exactly as renderBlock does).
  void outputMix();
  bool start() override;
  void stop() override;
  int64_t framesWritten() override { return frameCounter; }
  bool prime() override;
  // The level of the last block written (of mixBlock, which keeps that block until the
  // next one is mixed).
  float outputLevel() override;

  bool createBuffer();
  bool aheadOfPlayCursor();
  bool writeBlock(const int16_t* block);

  // One float sample as a 16-bit PCM value: x * 4000 rounded to the nearest
  // integer (ties to even) and clipped; NaN gives 0.
  static int16_t convertSample(float x);
  // Converts `frames` frames of mix into interleaved PCM, convertSample on each.
  static void convertSamples(const StereoBuffer& mix, int16_t* pcm, int frames);
  // A block's level: the sum of |left| + |right| over the frames (in double, rounded to
  // float after each frame), times 0.02.
  static float blockLevel(const StereoBuffer& mix, int frames);
  // Both of the above; returns the level.
  static float convertBlock(const StereoBuffer& mix, int16_t* pcm, int frames);

  const Platform& platform;
  SoundSystem* directSound = nullptr;
  SoundBuffer* soundBuffer = nullptr;
  uint32_t writeOffset = 0;
  uint32_t bufferBytes = 176400;
  StereoBuffer mixBlock{};
  int16_t* pcmBlock = nullptr;  // 100 frames, left then right
  float lastLevel = 0.0f;
  bool levelPending = false;  // a block was written since lastLevel was worked out
  Instrument* generators[kGeneratorSlots] = {};
  int32_t generatorTags[kGeneratorSlots];
  int64_t frameCounter = 0;

  MixObserver mixObserver = nullptr;
  void* mixObserverData = nullptr;

 private:
  void releaseBuffer();
  bool aheadOfVirtualCursor();
  uint64_t nowMicroseconds() const;

  // Without a buffer, a virtual play cursor that runs in real time from the
  // moment it is anchored keeps the caller paced exactly as a sound card would.
  bool virtualAnchored = false;
  uint64_t virtualAnchorMicros = 0;
  int64_t virtualAnchorFrames = 0;
};
