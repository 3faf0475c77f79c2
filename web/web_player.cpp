#include "web/web_player.h"

#include <algorithm>

#include "app/engine.h"
#include "app/piece_area.h"
#include "app/run_program.h"
#include "app/song_player.h"
#include "base/memory.h"
#include "song/preset_table.h"
#include "song/sequencer_schedule.h"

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
  passFrames_ = static_cast<uint64_t>(framesOfPasses(*player_, 1));

  left_ = static_cast<float*>(allocate(kMaxFrames * sizeof(float)));
  right_ = static_cast<float*>(allocate(kMaxFrames * sizeof(float)));
  pcm_ = static_cast<int16_t*>(allocate(2 * kMaxFrames * sizeof(int16_t)));
  for (int t = 0; t < kTrackCount; ++t) notes_[2 * t] = -1;
  schedule_ = new SequencerSchedule(*player_);
}

uint32_t WebPlayer::pass() const { return schedule_ == nullptr ? 0 : static_cast<uint32_t>(schedule_->pass()); }

void WebPlayer::deliverAt(int64_t frame) {
  SequencerSchedule::Delivery d;
  while (schedule_->next(frame, d)) {
    const int32_t track = d.slot;
    const NoteEvent& e = d.event;
    if (e.status == kStatusNoteOn) {
      engine_->deliverNoteOn(track, e.note, e.velocity);
    } else if (e.status == kStatusNoteOff) {
      engine_->deliverNoteOff(track, e.note);
    } else {
      continue;
    }
    // A note-on of velocity 0 ends the note shown, as a note-off does.
    if (e.status == kStatusNoteOn && e.velocity > 0) {
      notes_[2 * track] = e.note;
      notes_[2 * track + 1] = e.velocity;
      ++noteOnCounts_[track];
    } else if (notes_[2 * track] == e.note) {
      notes_[2 * track + 1] = 0;
    }
  }
}

int WebPlayer::render(int frames) {
  if (schedule_ == nullptr) return 0;
  frames = std::clamp(frames, 0, kMaxFrames);
  int served = 0;
  while (served < frames) {
    if (blockPosition_ == kBlockFrames) {
      // The next block: first what the sequencer delivers before it, then the block.
      const int64_t position = engine_->framePosition();
      deliverAt(position);
      if (schedule_->finished() && position >= schedule_->frames()) break;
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
