// Parameter storms: random preset tables (every byte 0..255, so positions far above
// the ranges too) played by random note storms (notes 0..127, velocities 0..255,
// dense chords that force stealing) through the 13 preset instruments of a player.
// Nothing may crash, no sample may be NaN or infinite, and once the notes have
// stopped and the tails have run out no feedback state may hold a subnormal.
//
// Deterministic: seed s always plays the same storm. HARDENING_STORM_SEEDS=N runs
// seeds 1..N instead of the few of the default run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>
#include <span>

#include "app/engine.h"
#include "app/song_player.h"
#include "audio/audio_device.h"
#include "dsp/effect_state.h"
#include "platform/offline/offline_platform.h"
#include "song/preset_table.h"
#include "synth/instrument.h"
#include "synth/module_set.h"
#include "synth/voice.h"

namespace {

constexpr int kInstruments = 13;
constexpr int kFrames = 100;
constexpr int kRequestsPerSecond = 441;

int seedCount() {
  const char* text = std::getenv("HARDENING_STORM_SEEDS");
  const int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : 3;
}

bool subnormal(float x) { return std::fpclassify(x) == FP_SUBNORMAL; }

// Where a feedback state holds a subnormal or a non-finite value: "" when none does.
std::string badFeedbackState(const Instrument& instrument) {
  auto bad = [](float x) { return subnormal(x) || !std::isfinite(x); };
  for (int v = 0; v < Instrument::kVoiceCount; ++v) {
    const VoiceState& s = instrument.voices[v]->state;
    for (int slot = 0; slot < 4; ++slot) {
      const BiquadSection& b = s.filterSections[slot];
      for (float x : {b.leftX1, b.leftX2, b.leftY1, b.leftY2, b.rightX1, b.rightX2, b.rightY1, b.rightY2})
        if (bad(x)) return "voice " + std::to_string(v) + " filter slot " + std::to_string(slot);
    }
    for (const OscillatorState& o : s.oscillatorStates)
      for (float x : {o.startLevel, o.leftLevel, o.rightLevel, o.phase, o.leftPhase, o.rightPhase})
        if (!std::isfinite(x)) return "voice " + std::to_string(v) + " oscillator state";
    if (bad(s.noiseLevelMemory[0]) || bad(s.noiseLevelMemory[1])) return "voice " + std::to_string(v) + " noise level";
  }
  const ModuleSet& m = *instrument.moduleSets[0];
  for (float x : m.noise.pinkState)
    if (!std::isfinite(x)) return "pink noise state";
  for (const ReverbComb& comb : m.reverb.combs)
    if (bad(comb.filterStore)) return "reverb comb filter store";
  const EffectState& e = *instrument.channels[0].effectState;
  for (float x : std::span(e.reverb.lines, ReverbState::kLineLength))
    if (bad(x)) return "reverb line";
  if (bad(e.phaser.leftMemory) || bad(e.phaser.rightMemory)) return "phaser feedback memory";
  for (const auto& stage : e.phaser.stageMemories)
    if (bad(stage[0]) || bad(stage[1])) return "phaser stage memory";
  for (int i = 0; i < FlangerState::kLineLength; ++i)
    if (bad(e.flanger.leftLine[i]) || bad(e.flanger.rightLine[i])) return "flanger line";
  for (uint32_t i = 0; i < e.delay.lineLength; ++i)
    if (bad(e.delay.leftLine[i]) || bad(e.delay.rightLine[i])) return "delay line";
  return {};
}

class Storm {
 public:
  explicit Storm(uint32_t seed) : random(seed) {
    player = new SongPlayer(offlinePlatform());
    std::vector<uint8_t> table(kPresetTableBytes);
    // A quarter of the bytes anywhere in 0..255 (positions up to 2.55), the rest
    // inside the ranges, where most settings make sound.
    for (uint8_t& byte : table) {
      const uint32_t r = random();
      byte = static_cast<uint8_t>((r & 3) == 0 ? (r >> 8) & 0xFF : (r >> 8) % 101);
    }
    // Parameter 94 would make most instruments ignore every note-on: keep it open.
    // Every other instrument gets an oscillator 0 that adds a plain waveform (1..5)
    // at a good level, so that each storm is heard whatever else the bytes set.
    for (int j = 0; j < kPresetColumns; ++j) {
      table[kPresetColumns * 94 + j] = 0;
      if (j % 2 != 0) continue;
      table[kPresetColumns * 17 + j] = 0;                                    // mode: add
      table[kPresetColumns * 18 + j] = static_cast<uint8_t>(8 + random() % 31);  // waveform 1..5
      table[kPresetColumns * 26 + j] = static_cast<uint8_t>(50 + random() % 51);  // level
    }
    player->applyPresets(table.data());
    player->buildSpectralTables();
    player->prepareEffects();
    left.resize(kFrames);
    right.resize(kFrames);
  }
  ~Storm() {
    delete player->engine;
    delete player->device;
    delete player;
  }
  Storm(const Storm&) = delete;
  Storm& operator=(const Storm&) = delete;

  // A few random events on some instruments, now and then a dense chord.
  void events() {
    for (int k = 0; k < kInstruments; ++k) {
      Instrument& instrument = *player->instruments[k];
      const uint32_t r = random();
      if (r % 97 == 0) {  // a chord of 8..23 notes: more than any polyphony allows
        const int size = 8 + static_cast<int>(random() % 16);
        for (int i = 0; i < size; ++i) instrument.noteOn(note(), velocity());
      } else if (r % 5 == 0) {
        instrument.noteOn(note(), velocity());
      } else if (r % 5 == 1) {
        instrument.noteOff(note());
      }
    }
  }

  // One 100-frame request from each instrument; false if a sample is not finite.
  bool render(std::string& where) {
    ++requests;
    for (int k = 0; k < kInstruments; ++k) {
      std::fill(left.begin(), left.end(), 0.0f);
      std::fill(right.begin(), right.end(), 0.0f);
      player->instruments[k]->render(StereoBuffer{left.data(), right.data()});
      for (int i = 0; i < kFrames; ++i) {
        loud = std::max({loud, std::fabs(left[i]), std::fabs(right[i])});
        if (!std::isfinite(left[i]) || !std::isfinite(right[i])) {
          where = "instrument " + std::to_string(k) + " frame " + std::to_string(i);
          return false;
        }
      }
    }
    return true;
  }

  // Releases every note and stops every voice: the input of the effects ends.
  void silence() {
    for (int k = 0; k < kInstruments; ++k) {
      Instrument& instrument = *player->instruments[k];
      for (int n = 0; n < 128; ++n) instrument.noteOff(static_cast<uint8_t>(n));
      for (Voice* voice : instrument.voices)
        if (voice->active) stopVoice(*voice);
    }
  }

  SongPlayer* player;
  float loud = 0.0f;  // the largest magnitude heard
  int requests = 0;

 private:
  uint8_t note() { return static_cast<uint8_t>(random() % 128); }
  uint8_t velocity() { return static_cast<uint8_t>(random() & 0xFF); }

  std::mt19937 random;
  std::vector<float> left, right;
};

TEST(ParameterStorm, RandomPresetsAndNoteStormsStayFiniteAndLeaveNoSubnormals) {
  int sounding = 0;  // seeds whose storm was heard
  for (int seed = 1; seed <= seedCount(); ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Storm storm(static_cast<uint32_t>(seed));
    std::string where;
    // Two seconds of storm.
    for (int request = 0; request < 2 * kRequestsPerSecond; ++request) {
      storm.events();
      ASSERT_TRUE(storm.render(where)) << "non-finite sample at " << where;
    }
    // Then the input stops. Six seconds let the delay lines (4 s) and the reverb
    // run past their last input; every state that feeds back must be free of
    // subnormals (and of infinities and NaNs) by then.
    sounding += storm.loud > 0.01f;
    storm.silence();
    for (int request = 0; request < 6 * kRequestsPerSecond; ++request)
      ASSERT_TRUE(storm.render(where)) << "non-finite sample after the storm at " << where;
    for (int k = 0; k < kInstruments; ++k)
      EXPECT_EQ(badFeedbackState(*storm.player->instruments[k]), "") << "instrument " << k;
  }
  EXPECT_EQ(sounding, seedCount()) << "a storm made no sound: it would prove little";
}

}  // namespace
