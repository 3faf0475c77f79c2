#include "audio/direct_sound_device.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/lanes.h"
#include "base/maths.h"
#include "base/memory.h"
#include "synth/instrument.h"

namespace {

constexpr int32_t kBytesPerSecond = 176400;

const WaveFormat kWaveFormat = {
    1,                                             // PCM
    2,                                             // stereo
    DirectSoundDevice::kFramesPerSecond,           //
    static_cast<uint32_t>(kBytesPerSecond),        //
    DirectSoundDevice::kBytesPerFrame,             //
    16,                                            // bits per sample
};

}  // namespace

DirectSoundDevice::DirectSoundDevice(const Platform& platform) : platform(platform) {
  mixBlock.left = static_cast<float*>(allocate(kBlockFrames * sizeof(float)));
  mixBlock.right = static_cast<float*>(allocate(kBlockFrames * sizeof(float)));
  pcmBlock = static_cast<int16_t*>(allocate(kBlockBytes));
  frameCounter = 0;
}

// The program never destroys its device; tests and tools do.
DirectSoundDevice::~DirectSoundDevice() {
  releaseBuffer();
  if (directSound != nullptr) directSound->release();
  release(mixBlock.left);
  release(mixBlock.right);
  release(pcmBlock);
}

bool DirectSoundDevice::init(void* window, int32_t milliseconds) {
  SoundSystem* created = nullptr;
  if (platform.createSoundSystem(&created) < 0 || created == nullptr) {
    platform.showMessage("Couldn't create DirectSound object!", "Error", kMessageIconError);
    return false;
  }
  directSound = created;
  if (directSound->setCooperativeLevel(window, kCooperativeNormal) < 0) {
    directSound->release();
    directSound = nullptr;
    platform.showMessage("Couldn't set cooperative level for sound!", "Error", kMessageIconError);
    return false;
  }
  // Wider arithmetic than the 32-bit original so that no length can overflow;
  // identical for every length that fits.
  const int64_t bytes = static_cast<int64_t>(milliseconds) * kBytesPerSecond / 1000;
  bufferBytes = static_cast<uint32_t>(std::clamp<int64_t>(bytes, 0, INT32_MAX));
  createBuffer();
  return true;
}

bool DirectSoundDevice::createBuffer() {
  const BufferDescription description = {kBufferFlags, bufferBytes, &kWaveFormat};
  SoundBuffer* created = nullptr;
  if (directSound == nullptr || directSound->createSoundBuffer(description, &created) < 0 ||
      created == nullptr) {
    platform.showMessage("Could Not Create Direct Sound Buffer", "Error!", kMessageOk);
    return false;
  }
  soundBuffer = created;
  virtualAnchored = false;
  return true;
}

void DirectSoundDevice::addGenerator(Instrument* generator, int32_t tag) {
  for (int i = 0; i < kGeneratorSlots; ++i) {
    if (generators[i] == nullptr) {
      generators[i] = generator;
      generatorTags[i] = tag;
      return;
    }
  }
}

void DirectSoundDevice::removeGenerator(Instrument* generator) {
  for (int i = 0; i < kGeneratorSlots; ++i) {
    if (generators[i] == generator) {
      generators[i] = nullptr;
      return;
    }
  }
}

bool DirectSoundDevice::prime() {
  if (soundBuffer == nullptr) return false;
  void* region1 = nullptr;
  void* region2 = nullptr;
  uint32_t length1 = 0;
  uint32_t length2 = 0;
  HResult result = soundBuffer->lock(0, bufferBytes, &region1, &length1, &region2, &length2, 0);
  if (result == kResultBufferLost) {
    soundBuffer->restore();
    result = soundBuffer->lock(0, bufferBytes, &region1, &length1, &region2, &length2, 0);
  }
  if (result != kResultOk) {
    releaseBuffer();
    return false;
  }
  // Silence straight into the locked memory: the same bytes as copying from a
  // zero-filled area of the buffer's size, without allocating one.
  fill(region1, 0, length1);
  fill(region2, 0, length2);
  if (soundBuffer->unlock(region1, length1, region2, length2) != kResultOk) {
    releaseBuffer();
    return false;
  }
  return true;
}

bool DirectSoundDevice::start() {
  frameCounter = 0;
  virtualAnchored = false;
  if (soundBuffer == nullptr) return false;
  soundBuffer->setCurrentPosition(0);
  if (soundBuffer->play(0, 0, kPlayLooping) != kResultOk) {
    platform.showMessage("Could Not Play Direct Sound Buffer", "Error!", kMessageOk);
    return false;
  }
  return true;
}

void DirectSoundDevice::stop() {
  if (soundBuffer != nullptr) soundBuffer->stop();
}

bool DirectSoundDevice::aheadOfPlayCursor() {
  if (soundBuffer == nullptr) return aheadOfVirtualCursor();
  uint32_t playCursor = 0;
  uint32_t writeCursor = 0;
  soundBuffer->getCurrentPosition(&playCursor, &writeCursor);
  const uint32_t distance = writeOffset >= playCursor ? writeOffset - playCursor
                                                      : writeOffset + bufferBytes - playCursor;
  return distance >= bufferBytes / 8;
}

// The buffer is gone (never created, or released after a failure): a play cursor
// that moves at 44100 frames per second from the moment it was anchored stands in
// for it, with the same write-ahead limit. Falling behind by more than a whole
// buffer re-anchors it, as a looping buffer would only ever be one lap ahead.
bool DirectSoundDevice::aheadOfVirtualCursor() {
  const uint64_t now = nowMicroseconds();
  if (!virtualAnchored) {
    virtualAnchored = true;
    virtualAnchorMicros = now;
    virtualAnchorFrames = frameCounter;
  }
  const uint64_t elapsed = now - virtualAnchorMicros;
  const uint64_t played = elapsed / 1000000 * kFramesPerSecond + elapsed % 1000000 * kFramesPerSecond / 1000000;
  const int64_t distance =
      (frameCounter - virtualAnchorFrames - static_cast<int64_t>(played)) * static_cast<int64_t>(kBytesPerFrame);
  if (distance < -static_cast<int64_t>(bufferBytes)) {
    virtualAnchorMicros = now;
    virtualAnchorFrames = frameCounter;
    return false;
  }
  const int64_t limit = std::max<int64_t>(bufferBytes / 8, 1);
  return distance >= limit;
}

uint64_t DirectSoundDevice::nowMicroseconds() const {
  if (platform.monotonicMicroseconds != nullptr) return platform.monotonicMicroseconds();
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

int16_t DirectSoundDevice::convertSample(float x) {
  const float s = x * kSampleScale;
  if (std::isnan(s)) return 0;
  // Clipping before rounding gives the same result as rounding first.
  return static_cast<int16_t>(maths::roundEven(std::clamp(s, -32768.0f, 32767.0f)));
}

void DirectSoundDevice::convertSamples(const StereoBuffer& mix, int16_t* pcm, int frames) {
  int i = 0;
#if LANES_SSE2 && !defined(SONG_SMALL_PLAYER)
  // Eight frames at a time: the same product, clamp and rounding to even (the
  // processor's conversion in its default rounding) as convertSample, NaN masked to 0.
  const __m128 scale = _mm_set1_ps(kSampleScale);
  const __m128 low = _mm_set1_ps(-32768.0f), high = _mm_set1_ps(32767.0f);
  const auto convert = [&](const float* x) {
    const __m128 s = _mm_mul_ps(_mm_loadu_ps(x), scale);
    const __m128i rounded = _mm_cvtps_epi32(_mm_min_ps(_mm_max_ps(s, low), high));
    return _mm_and_si128(rounded, _mm_castps_si128(_mm_cmpord_ps(s, s)));
  };
  for (; i + 8 <= frames; i += 8) {
    const __m128i left = _mm_packs_epi32(convert(mix.left + i), convert(mix.left + i + 4));
    const __m128i right = _mm_packs_epi32(convert(mix.right + i), convert(mix.right + i + 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pcm + 2 * i), _mm_unpacklo_epi16(left, right));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pcm + 2 * i + 8), _mm_unpackhi_epi16(left, right));
  }
#endif
  for (; i < frames; ++i) {
    pcm[2 * i] = convertSample(mix.left[i]);
    pcm[2 * i + 1] = convertSample(mix.right[i]);
  }
}

float DirectSoundDevice::blockLevel(const StereoBuffer& mix, int frames) {
  float sum = 0.0f;
  for (int i = 0; i < frames; ++i) {
    sum = static_cast<float>(static_cast<double>(sum) + std::fabs(static_cast<double>(mix.left[i])) +
                             std::fabs(static_cast<double>(mix.right[i])));
  }
  return sum * kLevelFactor;
}

float DirectSoundDevice::convertBlock(const StereoBuffer& mix, int16_t* pcm, int frames) {
  convertSamples(mix, pcm, frames);
  return blockLevel(mix, frames);
}

float DirectSoundDevice::outputLevel() {
  if (levelPending) {
    lastLevel = blockLevel(mixBlock, kBlockFrames);
    levelPending = false;
  }
  return lastLevel;
}

bool DirectSoundDevice::renderBlock() {
  // Where the card says when it moves the play cursor, the count is read before the
  // look at the cursor, so that a move between the look and the wait ends the wait.
  const bool cardSignals = soundBuffer != nullptr && platform.playCursorMoves != nullptr &&
                           platform.waitForPlayCursor != nullptr;
  const uint32_t moves = cardSignals ? platform.playCursorMoves() : 0;
  if (aheadOfPlayCursor()) {
    if (cardSignals) {
      platform.waitForPlayCursor(moves, kPlayCursorWaitMicroseconds);
    } else {
      platform.sleepMilliseconds(1);
    }
    return false;
  }
  std::fill_n(mixBlock.left, kBlockFrames, 0.0f);
  std::fill_n(mixBlock.right, kBlockFrames, 0.0f);
  for (Instrument* generator : generators) {
    if (generator != nullptr) generator->render(mixBlock);
  }
  outputMix();
  return true;
}

void DirectSoundDevice::outputMix() {
  if (mixObserver != nullptr) mixObserver(mixObserverData, mixBlock, kBlockFrames);
  convertSamples(mixBlock, pcmBlock, kBlockFrames);
  levelPending = true;  // worked out when asked for: the offline render never asks
  frameCounter += kBlockFrames;
  writeBlock(pcmBlock);
}

bool DirectSoundDevice::writeBlock(const int16_t* block) {
  if (soundBuffer == nullptr) return false;
  void* region1 = nullptr;
  void* region2 = nullptr;
  uint32_t length1 = 0;
  uint32_t length2 = 0;
  HResult result = soundBuffer->lock(writeOffset, kBlockBytes, &region1, &length1, &region2, &length2, 0);
  if (result == kResultBufferLost) {
    soundBuffer->restore();
    result = soundBuffer->lock(writeOffset, kBlockBytes, &region1, &length1, &region2, &length2, 0);
  }
  if (result != kResultOk) {
    releaseBuffer();
    return false;
  }
  // Never read past the block, whatever lengths the lock reported.
  const auto* bytes = reinterpret_cast<const unsigned char*>(block);
  const uint32_t first = std::min(length1, kBlockBytes);
  copy(region1, bytes, first);
  if (region2 != nullptr) copy(region2, bytes + first, std::min(length2, kBlockBytes - first));
  if (soundBuffer->unlock(region1, length1, region2, length2) != kResultOk) {
    releaseBuffer();
    return false;
  }
  writeOffset = bufferBytes == 0 ? 0 : (writeOffset + kBlockBytes) % bufferBytes;
  return true;
}

void DirectSoundDevice::releaseBuffer() {
  if (soundBuffer == nullptr) return;
  soundBuffer->release();
  soundBuffer = nullptr;
  virtualAnchored = false;
}
