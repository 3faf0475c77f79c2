#include "web/web_player.h"

#include <algorithm>

#include "app/builtin_data.h"
#include "app/run_program.h"
#include "app/song_player.h"
#include "audio/direct_sound_device.h"
#include "song/preset_table.h"
#include "song/sequencer_clock.h"
#include "synth/memory.h"
#include "web/block_sequencer.h"

namespace {

// A looping buffer whose play cursor always stands where the last block ended: the
// device renders whenever it is asked, and the audio callback takes the blocks
// straight from the device.
class PullSoundBuffer final : public SoundBuffer {
 public:
  explicit PullSoundBuffer(uint32_t bytes) : memory_(static_cast<uint8_t*>(allocate(bytes))), size_(bytes) {}

  HResult getCurrentPosition(uint32_t* playCursor, uint32_t* writeCursor) override {
    if (playCursor != nullptr) *playCursor = cursor_;
    if (writeCursor != nullptr) *writeCursor = cursor_;
    return kResultOk;
  }
  HResult lock(uint32_t offset, uint32_t bytes, void** region1, uint32_t* length1, void** region2,
               uint32_t* length2, uint32_t) override {
    if (memory_ == nullptr || offset >= size_ || bytes == 0 || bytes > size_) return kResultInvalidParam;
    const uint32_t first = std::min(bytes, size_ - offset);
    *region1 = memory_ + offset;
    *length1 = first;
    *region2 = first < bytes ? memory_ : nullptr;
    *length2 = bytes - first;
    locked_ = offset;
    return kResultOk;
  }
  HResult unlock(void*, uint32_t length1, void*, uint32_t length2) override {
    const uint64_t written = uint64_t{length1} + length2;
    if (written < size_) cursor_ = static_cast<uint32_t>((locked_ + written) % size_);
    return kResultOk;
  }
  HResult restore() override { return kResultOk; }
  HResult setCurrentPosition(uint32_t) override { return kResultOk; }
  HResult play(uint32_t, uint32_t, uint32_t) override { return kResultOk; }
  HResult stop() override { return kResultOk; }
  void release() override {}  // lives as long as the module

 private:
  uint8_t* memory_;
  uint32_t size_;
  uint32_t cursor_ = 0;
  uint32_t locked_ = 0;
};

class PullSoundSystem final : public SoundSystem {
 public:
  HResult setCooperativeLevel(void*, uint32_t) override { return kResultOk; }
  HResult createSoundBuffer(const BufferDescription& description, SoundBuffer** buffer) override {
    *buffer = nullptr;
    if (description.bufferBytes < 4) return kResultInvalidParam;
    *buffer = new PullSoundBuffer(description.bufferBytes);
    return kResultOk;
  }
  void release() override {}
};

PullSoundSystem pullSoundSystem;

HResult createSoundSystem(SoundSystem** out) {
  *out = &pullSoundSystem;
  return kResultOk;
}
void showMessage(const char*, const char*, uint32_t) {}
void sleepMilliseconds(uint32_t) {}
WindowHandle foregroundWindow() { return nullptr; }
ThreadHandle createThread(void (*)(void*), void*) { return nullptr; }  // the page steps the sequencer
void joinThread(ThreadHandle) {}
int runDialog() { return 0; }
uint64_t monotonicMicroseconds() { return 0; }

const Platform kWebPlatform = {
    createSoundSystem, showMessage, sleepMilliseconds, foregroundWindow,
    createThread,      joinThread,  runDialog,         monotonicMicroseconds,
};

// The frames the sequencer renders in one pass: every wait of the pass, in delivery
// order, run through its clock rule (each block 100 frames). Leaves the song rewound.
uint64_t framesOfOnePass(SongPlayer& player) {
  uint64_t clock = 0;
  int64_t frames = 0;
  uint32_t position = 0;
  for (;;) {
    const SongPlayer::NextEvent next = player.selectNextEvent();
    if (next.track < 0) break;
    player.advanceOtherTracks(next.track, next.delta);
    ++player.song->tracks[next.track].nextIndex;
    const uint64_t target = clock + sequencer_clock::kTickClockUnits * next.delta;
    while (clock < target) {
      frames += DirectSoundDevice::kBlockFrames;
      clock = sequencer_clock::clockFromFrames(frames);
    }
    position += 5;
    if (position >= player.songLength) break;
  }
  player.restartSong();
  return static_cast<uint64_t>(frames);
}

void observeNote(void* data, int32_t track, int32_t note, int32_t velocity, float) {
  if (track >= 0) static_cast<WebPlayer*>(data)->noteEvent(track, note, velocity);
}

}  // namespace

std::string WebPlayer::check(const uint8_t* song, std::size_t songBytes, const uint8_t* presets,
                             std::size_t presetBytes) {
  if (song != nullptr && songBytes > 0) {
    std::string error = validateSongImage(song, songBytes);
    if (!error.empty()) return error;
  }
  if (presets != nullptr && presetBytes > 0) return validatePresetTable(presets, presetBytes);
  return {};
}

void WebPlayer::load(const uint8_t* song, const uint8_t* presets, bool looping) {
  player_ = createPlayer(kWebPlatform);
  loadAndOpen(*player_, song != nullptr ? song : builtinSongImage, presets != nullptr ? presets : builtinPresetTable);
  if (!looping) player_->loopEnabled = false;
  passFrames_ = framesOfOnePass(*player_);
  player_->observer = &observeNote;
  player_->observerData = this;
  left_ = static_cast<float*>(allocate(kMaxFrames * sizeof(float)));
  right_ = static_cast<float*>(allocate(kMaxFrames * sizeof(float)));
  pcm_ = static_cast<int16_t*>(allocate(2 * kMaxFrames * sizeof(int16_t)));
  for (int t = 0; t < kTrackCount; ++t) notes_[2 * t] = -1;
  sequencer_ = new BlockSequencer(*player_);
  player_->device->prime();
  player_->device->start();
}

uint32_t WebPlayer::pass() const { return sequencer_ == nullptr ? 0 : sequencer_->pass(); }

void WebPlayer::noteEvent(int32_t track, int32_t note, int32_t velocity) {
  if (track < 0 || track >= kTrackCount) return;
  if (velocity > 0) {
    notes_[2 * track] = note;
    notes_[2 * track + 1] = velocity;
    ++noteOnCounts_[track];
  } else if (notes_[2 * track] == note) {
    notes_[2 * track + 1] = 0;
  }
}

int WebPlayer::render(int frames) {
  if (sequencer_ == nullptr) return 0;
  frames = std::clamp(frames, 0, kMaxFrames);
  const auto* device = static_cast<const DirectSoundDevice*>(player_->device);
  int served = 0;
  while (served < frames) {
    if (blockPosition_ == blockFrames_) {
      if (!sequencer_->renderNextBlock()) break;
      blockPosition_ = 0;
      blockFrames_ = DirectSoundDevice::kBlockFrames;
    }
    const int count = std::min(frames - served, blockFrames_ - blockPosition_);
    std::copy_n(device->mixBlock.left + blockPosition_, count, left_ + served);
    std::copy_n(device->mixBlock.right + blockPosition_, count, right_ + served);
    std::copy_n(device->pcmBlock + 2 * blockPosition_, 2 * count, pcm_ + 2 * served);
    blockPosition_ += count;
    served += count;
  }
  framesServed_ += static_cast<uint64_t>(served);
  return served;
}
