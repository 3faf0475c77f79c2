/*
 * Tests the Instrument's voice allocation, stealing, glide and voice stop. noteOn picks a voice
 * from instrument.voices, binds it to moduleSets[0], sets its note and a level of velocity/128,
 * sets frequencies from noteFrequencyTable and starts every envelope in attack. noteOff releases
 * the voices that hold the note. advanceGlide and stopVoice act on one Voice directly. Parameter 2
 * is the polyphony (1 unless set), 3 is the glide time and 94 gates note-ons. noteOn sets
 * channels[0].silenceCounter to 1 and noteOff sets it to 0.
 */
#include <gtest/gtest.h>

#include "synth/instrument.h"
#include "synth/module_set.h"
#include "synth/shared_tables.h"
#include "synth/voice.h"

namespace {

class NoteHandlingTest : public ::testing::Test {
 protected:
  Voice& voice(int i) { return *instrument.voices[i]; }
  int activeCount() {
    int count = 0;
    for (const Voice* v : instrument.voices) count += v->active;
    return count;
  }

  Instrument instrument;
};

TEST_F(NoteHandlingTest, NoteOnStartsTheFirstFreeVoice) {
  instrument.parameters().setValue(2, 16.0f);
  // Velocity 127 gives 127/128 = 0.9921875.
  instrument.noteOn(57, 127);
  instrument.noteOn(60, 0);
  const Voice& first = voice(0);
  EXPECT_EQ(first.active, 1);
  EXPECT_EQ(first.gate, 1);
  EXPECT_EQ(first.note, 57);
  EXPECT_EQ(first.level, 0.9921875f);
  EXPECT_EQ(first.moduleSet, instrument.moduleSets[0]);
  EXPECT_EQ(first.targetFrequency, noteFrequencyTable[57]);
  EXPECT_EQ(first.frequency, noteFrequencyTable[57]);  // the first note does not glide
  EXPECT_EQ(first.glideStep, 0.0f);
  for (const EnvelopeState& envelope : first.state.envelopeStates) {
    EXPECT_EQ(envelope.stage, EnvelopeState::kAttack);
    EXPECT_EQ(envelope.level, 0.0f);
  }
  // Velocity 0 is a silent but active note, not a note-off.
  EXPECT_EQ(voice(1).active, 1);
  EXPECT_EQ(voice(1).level, 0.0f);
  EXPECT_EQ(instrument.channels[0].silenceCounter, 1);
}

TEST_F(NoteHandlingTest, IgnoredNoteOnsStillSetTheSilenceCounter) {
  struct Case {
    uint8_t note;
    float gate;  // parameter 94
  };
  // With 94 at 0, notes 120 and 127 are dropped while 119 plays. With 94 at 1 even note 60 is
  // dropped. Every case still resets the counter from 500 to 1.
  for (const Case& c : {Case{120, 0.0f}, Case{127, 0.0f}, Case{60, 1.0f}}) {
    instrument.parameters().setValue(94, c.gate);
    instrument.channels[0].silenceCounter = 500;
    instrument.noteOn(c.note, 100);
    EXPECT_EQ(instrument.channels[0].silenceCounter, 1);
    EXPECT_EQ(activeCount(), 0) << "note " << int(c.note);
  }
  instrument.parameters().setValue(94, 0.0f);
  instrument.noteOn(119, 100);
  EXPECT_EQ(activeCount(), 1);
}

TEST_F(NoteHandlingTest, FractionalPolyActsAsTheNextWholeNumber) {
  // Poly 10.3 acts as 11 voices: the twelfth note, 51, finds no free voice and steals voice 0,
  // because all ages are equal and the lowest index wins.
  instrument.parameters().setValue(2, 10.3f);
  for (int i = 0; i < 12; ++i) instrument.noteOn(static_cast<uint8_t>(40 + i), 100);
  EXPECT_EQ(activeCount(), 11);
  EXPECT_EQ(voice(0).note, 51);  // the twelfth note took over voice 0
}

TEST_F(NoteHandlingTest, StealPrefersTheGreatestAgeThenTheLowestIndex) {
  struct Case {
    float ages[10];
    int victim;
  };
  // The ages are written after the notes start. In the last case voices 1 and 6 tie at 0.4, so
  // voice 1 is chosen. Voice 10 stays inactive because poly is 10.
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {{0.1f, 0.3f, 0.2f, 0, 0, 0, 0, 0, 0, 0}, 1},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0.5f}, 9},
      {{0, 0.4f, 0, 0, 0, 0, 0.4f, 0, 0, 0.1f}, 1},
  };
  for (const Case& c : cases) {
    Instrument local;
    local.parameters().setValue(2, 10.0f);
    for (int i = 0; i < 10; ++i) local.noteOn(static_cast<uint8_t>(40 + i), 100);
    for (int i = 0; i < 10; ++i) local.voices[i]->state.age = c.ages[i];
    local.noteOn(80, 64);
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(local.voices[i]->note, i == c.victim ? 80 : 40 + i) << "voice " << i << ", victim " << c.victim;
    }
    EXPECT_EQ(local.voices[10]->active, 0);
    const Voice& victim = *local.voices[c.victim];
    EXPECT_EQ(victim.state.age, 0.0f);
    // Velocity 64 gives 64/128 = 0.5; the stolen voice's age restarts at 0.
    EXPECT_EQ(victim.level, 0.5f);
    EXPECT_EQ(victim.gate, 1);
  }
}

TEST_F(NoteHandlingTest, StolenVoiceRestartsItsEnvelopesButKeepsItsOscillators) {
  instrument.noteOn(50, 100);  // poly 1: every further note steals voice 0
  Voice& v = voice(0);
  v.state.envelopeStates[0] = {0.8f, EnvelopeState::kSustain};
  v.state.oscillatorStates[4].phase = 3.0f;
  v.state.noiseLevelMemory[0] = 0.5f;
  v.state.filterSections[2].leftY1 = 0.25f;
  v.state.lfoTime[0] = 2.0f;
  v.state.lfoTime[1] = 2.0f;
  instrument.parameters().setValue(141, 1.0f);  // key sync on LFO 2 only
  instrument.noteOn(52, 100);
  EXPECT_EQ(activeCount(), 1);
  EXPECT_EQ(v.note, 52);
  // A restart puts the envelopes back in attack at 0 and clears the noise memory and filter
  // history, but keeps the oscillator phases. lfoTime is cleared only for the key-synced LFO 1.
  EXPECT_EQ(v.state.envelopeStates[0].level, 0.0f);
  EXPECT_EQ(v.state.envelopeStates[0].stage, EnvelopeState::kAttack);
  EXPECT_EQ(v.state.oscillatorStates[4].phase, 3.0f);
  EXPECT_EQ(v.state.noiseLevelMemory[0], 0.0f);
  EXPECT_EQ(v.state.filterSections[2].leftY1, 0.0f);
  EXPECT_EQ(v.state.lfoTime[0], 2.0f);
  EXPECT_EQ(v.state.lfoTime[1], 0.0f);
}

TEST_F(NoteHandlingTest, NoteOffReleasesEveryVoiceHoldingTheNote) {
  instrument.parameters().setValue(2, 16.0f);
  instrument.noteOn(60, 100);
  instrument.noteOn(60, 100);
  instrument.noteOn(62, 100);
  instrument.noteOff(60);
  EXPECT_EQ(instrument.channels[0].silenceCounter, 0);
  for (int i = 0; i < 3; ++i) {
    // Two note-ons for 60 took voices 0 and 1, and noteOff releases both of them while they stay
    // active.
    const bool released = i < 2;
    EXPECT_EQ(voice(i).gate, released ? 0 : 1) << i;
    EXPECT_EQ(voice(i).active, 1) << i;
    EXPECT_EQ(voice(i).state.envelopeStates[3].stage, released ? EnvelopeState::kRelease : EnvelopeState::kAttack);
  }
  instrument.noteOff(61);  // nobody holds it
  EXPECT_EQ(voice(2).gate, 1);
}

TEST_F(NoteHandlingTest, GlideTakesTheGlideTimeInBlocks) {
  instrument.parameters().setValue(2, 16.0f);
  instrument.parameters().setValue(3, 0.22f);
  instrument.noteOn(57, 100);
  instrument.noteOn(69, 100);
  Voice& v = voice(1);
  const float distance = noteFrequencyTable[69] - noteFrequencyTable[57];
  EXPECT_EQ(v.frequency, noteFrequencyTable[57]);
  // The step is distance / (glide time × 172.265625), where 44100 / 256 = 172.265625 blocks per
  // second. 0.22 s gives 37.9 steps, so the 38th lands exactly on the target and later steps stay
  // there.
  EXPECT_NEAR(v.glideStep, distance / (0.22f * 172.265625f), 1e-3f);
  int blocks = 0;
  while (v.frequency != v.targetFrequency && blocks < 1000) {
    const float before = v.frequency;
    advanceGlide(v);
    EXPECT_GT(v.frequency, before);
    ++blocks;
  }
  EXPECT_EQ(blocks, 38);
  EXPECT_EQ(v.frequency, noteFrequencyTable[69]);
  advanceGlide(v);
  EXPECT_EQ(v.frequency, noteFrequencyTable[69]);

  // Downwards, and the next note glides from the previous target even though
  // another voice played it.
  instrument.noteOn(45, 100);
  Voice& down = voice(2);
  EXPECT_EQ(down.frequency, noteFrequencyTable[69]);
  // The step count does not depend on the distance, so the wider downward glide also takes 38
  // blocks.
  for (int i = 0; i < 38; ++i) advanceGlide(down);
  EXPECT_EQ(down.frequency, noteFrequencyTable[45]);
}

TEST_F(NoteHandlingTest, GlideTimeZeroLandsOnTheNoteInTheFirstStep) {
  instrument.parameters().setValue(2, 16.0f);
  instrument.noteOn(57, 100);
  instrument.noteOn(64, 100);
  // With glide time 0, the voice still starts at the previous note, and one advance reaches the
  // target.
  Voice& v = voice(1);
  EXPECT_EQ(v.frequency, noteFrequencyTable[57]);
  advanceGlide(v);
  EXPECT_EQ(v.frequency, noteFrequencyTable[64]);
}

TEST_F(NoteHandlingTest, StopKeepsFrequencyAndModuleSetAndClearsTheRest) {
  instrument.noteOn(57, 100);
  Voice& v = voice(0);
  v.state.oscillatorStates[26].level = 0.5f;
  v.state.age = 1.0f;
  v.state.runTime = 1.0f;
  stopVoice(v);
  // stopVoice clears the gate, note, active flag, age and oscillator levels, resets the level to 1
  // and finishes the envelopes. It keeps the frequency, the module set and runTime.
  EXPECT_EQ(v.active, 0);
  EXPECT_EQ(v.gate, 0);
  EXPECT_EQ(v.note, 0);
  EXPECT_EQ(v.level, 1.0f);
  EXPECT_EQ(v.frequency, noteFrequencyTable[57]);
  EXPECT_EQ(v.moduleSet, instrument.moduleSets[0]);
  EXPECT_EQ(v.state.oscillatorStates[26].level, 0.0f);
  EXPECT_EQ(v.state.age, 0.0f);
  EXPECT_EQ(v.state.runTime, 1.0f);
  EXPECT_TRUE(Envelope::isFinished(v.state.envelopeStates[0]));
}

}  // namespace
