#include "web/web_player.h"

#include <algorithm>

#include "app/engine.h"
#include "app/piece_area.h"
#include "app/run_program.h"
#include "app/song_player.h"
#include "base/memory.h"
#include "song/preset_table.h"
#include "song/sequencer_clock.h"
#include "web/block_sequencer.h"

namespace {

// The page has no sound device, thread or dialog of the program's kind: the song
// player only holds the song and the engine, and never opens its output.
HResult noSoundSystem(SoundSystem** out) {
  *out = nullptr;
  return kResultFail;
}
void noMessage(const char*, const char*, uint32_t) {}
void noSleep(uint32_t) {}
WindowHandle noWindow() { return nullptr; }
ThreadHandle noThread(void (*)(void*), void*) { return nullptr; }
void noJoin(ThreadHandle) {}
int noDialog() { return 0; }
uint64_t noClock() { return 0; }

const Platform kWebPlatform = {noSoundSystem, noMessage, noSleep, noWindow, noThread, noJoin, noDialog, noClock};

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
      frames += Engine::kRequestFrames;
      clock = sequencer_clock::clockFromFrames(frames);
    }
    position += 5;
    if (position >= player.songLength) break;
  }
  player.restartSong();
  return static_cast<uint64_t>(frames);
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
  // The start-up steps of the program, less opening the output.
  // The built-in data is the piece the module carries, as the player's is.
  // (A damaged one plays nothing: the page says so and offers no Play.)
  Piece own;
  if ((song == nullptr || presets == nullptr) && !builtinPiece(own).empty()) return;
  player_ = new SongPlayer(kWebPlatform);
  player_->decodeSong(song != nullptr ? song : own.song);
  player_->applyPresets(presets != nullptr ? presets : own.presets);
  if (looping) player_->enableLooping();
  player_->buildSpectralTables();
  player_->prepareEffects();
  engine_ = player_->engine;
  passFrames_ = framesOfOnePass(*player_);

  left_ = static_cast<float*>(allocate(kMaxFrames * sizeof(float)));
  right_ = static_cast<float*>(allocate(kMaxFrames * sizeof(float)));
  pcm_ = static_cast<int16_t*>(allocate(2 * kMaxFrames * sizeof(int16_t)));
  for (int t = 0; t < kTrackCount; ++t) notes_[2 * t] = -1;
  sequencer_ = new BlockSequencer(*player_, *engine_);
  sequencer_->listener = &WebPlayer::noteEvent;
  sequencer_->listenerData = this;
}

uint32_t WebPlayer::pass() const { return sequencer_ == nullptr ? 0 : sequencer_->pass(); }

void WebPlayer::noteEvent(void* self, int32_t track, int32_t note, int32_t velocity) {
  auto& player = *static_cast<WebPlayer*>(self);
  if (track < 0 || track >= kTrackCount) return;
  if (velocity > 0) {
    player.notes_[2 * track] = note;
    player.notes_[2 * track + 1] = velocity;
    ++player.noteOnCounts_[track];
  } else if (player.notes_[2 * track] == note) {
    player.notes_[2 * track + 1] = 0;
  }
}

int WebPlayer::render(int frames) {
  if (sequencer_ == nullptr) return 0;
  frames = std::clamp(frames, 0, kMaxFrames);
  int served = 0;
  while (served < frames) {
    if (blockPosition_ == kBlockFrames) {
      // The next block: first what the sequencer delivers before it, then the block.
      const int64_t position = engine_->framePosition();
      sequencer_->deliverAt(position);
      if (sequencer_->finished() && position >= sequencer_->endFrame()) break;
      engine_->render(kBlockFrames, blockLeft_, blockRight_, blockPcm_);
      blockPosition_ = 0;
    }
    const int count = std::min(frames - served, kBlockFrames - blockPosition_);
    std::copy_n(blockLeft_ + blockPosition_, count, left_ + served);
    std::copy_n(blockRight_ + blockPosition_, count, right_ + served);
    std::copy_n(blockPcm_ + 2 * blockPosition_, 2 * count, pcm_ + 2 * served);
    blockPosition_ += count;
    served += count;
  }
  framesServed_ += static_cast<uint64_t>(served);
  return served;
}
