// The player as the browser runs it: the program's start-up on the engine face, the
// sequencer stepped block by block (SequencerSchedule), and the engine's 100-frame blocks
// handed out in whatever number of frames the audio callback asks for (128 in an
// AudioWorklet), so the output is the player's whatever the call sizes. Everything is
// allocated in load(); render() allocates nothing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

class Engine;
class SequencerSchedule;
class SongPlayer;

class WebPlayer {
 public:
  static constexpr int kMaxFrames = 4096;  // the most frames one render() call serves
  static constexpr int kTrackCount = 16;

  // What songrender says of a song image and preset table from outside ("" when they
  // are sound); null or empty inputs stand for the built-in data.
  static std::string check(const uint8_t* song, std::size_t songBytes, const uint8_t* presets,
                           std::size_t presetBytes);

  // The program's start-up on the given data (trusted: check() it first; null = the
  // built-in data): decoding, presets, spectral tables, effects. With looping off the
  // song plays once.
  void load(const uint8_t* song, const uint8_t* presets, bool looping);

  // Serves the next `frames` frames (at most kMaxFrames) into left(), right() (the
  // float mix) and pcm() (the 16-bit output, interleaved). Returns the frames served:
  // fewer only once a single pass has ended.
  int render(int frames);

  const float* left() const { return left_; }
  const float* right() const { return right_; }
  const int16_t* pcm() const { return pcm_; }
  uint64_t framesServed() const { return framesServed_; }
  // The frames one pass renders (what songrender writes for one pass), found by
  // walking the song with the sequencer's steps and clock at load time.
  uint64_t passFrames() const { return passFrames_; }
  uint32_t pass() const;
  // Per track, the note last started (-1 before the first) and its velocity, which
  // becomes 0 when that note ends.
  const int32_t* notes() const { return notes_; }
  // Note-ons delivered so far, per track.
  const uint32_t* noteOnCounts() const { return noteOnCounts_; }

 private:
  // Hands the events the sequencer delivers when the device has written `frame` frames
  // to the engine, and notes them per track.
  void deliverAt(int64_t frame);

  SongPlayer* player_ = nullptr;  // holds the decoded song and the engine
  Engine* engine_ = nullptr;
  SequencerSchedule* schedule_ = nullptr;
  static constexpr int kBlockFrames = 100;
  float blockLeft_[kBlockFrames] = {};
  float blockRight_[kBlockFrames] = {};
  int16_t blockPcm_[2 * kBlockFrames] = {};
  int blockPosition_ = kBlockFrames;  // frames of the current block already served
  float* left_ = nullptr;
  float* right_ = nullptr;
  int16_t* pcm_ = nullptr;
  uint64_t framesServed_ = 0;
  uint64_t passFrames_ = 0;
  int32_t notes_[2 * kTrackCount] = {};
  uint32_t noteOnCounts_[kTrackCount] = {};
};
