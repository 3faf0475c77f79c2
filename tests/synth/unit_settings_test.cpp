#include "synth/unit_settings.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

constexpr int kSwitches[5] = {244, 211, 215, 220, 224};  // flanger, phaser, distortion, delay, reverb

// An effect is on when its switch's integer value is nonzero: from 0.5 up (rounded
// half up), so 0.49 is off. Each switch turns on its own effect only.
TEST(UnitSettings, EffectSwitchesCountFromOneHalf) {
  for (float value : {0.0f, 0.49f, 0.5f, 1.0f}) {
    for (int e = 0; e < 5; ++e) {
      ParameterBlock p;
      for (int index : kSwitches) p.setValue(index, 0.0f);
      p.setValue(kSwitches[e], value);
      const EffectChainSettings s = effectChainSettings(p);
      const bool on[5] = {s.flangerOn, s.phaserOn, s.distortionOn, s.delayOn, s.reverbOn};
      for (int k = 0; k < 5; ++k) EXPECT_EQ(on[k], k == e && value >= 0.5f) << "switch " << e << " at " << value;
    }
  }
}

// Every field comes from its own parameter (distinct values, so a swapped index shows);
// an effect that is off has its settings left unread.
TEST(UnitSettings, EffectSettingsReadTheirParameters) {
  ParameterBlock p;
  const std::pair<int, float> values[] = {
      {245, 0.11f}, {246, 0.12f}, {247, 0.13f}, {248, 0.14f}, {258, 1.0f},                // flanger
      {213, 3.5f},  {214, 0.21f},                                                         // phaser
      {216, 0.31f}, {217, 0.32f}, {218, 0.33f}, {219, 0.34f},                             // distortion
      {221, 123},   {222, 456},   {223, 0.41f},                                           // delay
      {225, 0.51f}, {226, 0.52f}, {227, 0.53f}, {228, 0.54f}, {229, 0.55f}};              // reverb
  for (const auto& [index, value] : values) p.setValue(index, value);
  for (int index : kSwitches) p.setValue(index, 1.0f);
  const EffectChainSettings s = effectChainSettings(p);
  EXPECT_EQ(s.flanger.sweepSpeed, p.getValue(245));
  EXPECT_EQ(s.flanger.sweepUpperLimit, p.getValue(246));
  EXPECT_EQ(s.flanger.depth, p.getValue(247));
  EXPECT_EQ(s.flanger.feedback, p.getValue(248));
  EXPECT_TRUE(s.flanger.stereo);
  EXPECT_EQ(s.phaser.lfoRate, p.getValue(213));
  EXPECT_EQ(s.phaser.feedback, p.getValue(214));
  EXPECT_EQ(s.distortion.mode, p.getValue(216));
  EXPECT_EQ(s.distortion.drive, p.getValue(217));
  EXPECT_EQ(s.distortion.resolution, p.getValue(218));
  EXPECT_EQ(s.distortion.hold, p.getValue(219));
  EXPECT_EQ(s.delay.leftTime, 123);
  EXPECT_EQ(s.delay.rightTime, 456);
  EXPECT_EQ(s.delay.feedback, p.getValue(223));
  EXPECT_EQ(s.reverb.roomSize, p.getValue(225));
  EXPECT_EQ(s.reverb.damping, p.getValue(226));
  EXPECT_EQ(s.reverb.wetLevel, p.getValue(227));
  EXPECT_EQ(s.reverb.dryLevel, p.getValue(228));
  EXPECT_EQ(s.reverb.width, p.getValue(229));
  EXPECT_EQ(delaySettings(p).rightTime, 456);

  p.setValue(258, 0.0f);
  EXPECT_FALSE(effectChainSettings(p).flanger.stereo);
  p.setValue(244, 0.0f);
  EXPECT_EQ(effectChainSettings(p).flanger.depth, 0.0f) << "an effect that is off is not read";
}

// Each slot reads its own frequency, q and selects; only the band-pass has a gain and
// only the low-pass and high-pass a q modulation.
TEST(UnitSettings, VoiceFilterSettingsReadTheirSlot) {
  struct Slot {
    int frequency, q, gain, frequencyLfo, frequencyEnvelope, qLfo, qEnvelope;
  };
  const Slot slots[4] = {{177, 178, -1, 179, 180, 181, 182},
                         {184, 185, -1, 186, 187, 188, 189},
                         {191, 193, 192, 194, 195, -1, -1},
                         {197, 198, -1, 199, 200, -1, -1}};
  ParameterBlock p;
  for (int index = 177; index <= 200; ++index) p.setValue(index, 0.0f);
  for (int slot = 0; slot < 4; ++slot) {
    const Slot& s = slots[slot];
    p.setValue(s.frequency, 10.0f + slot);
    p.setValue(s.q, 0.2f + 0.1f * slot);
    p.setValue(s.frequencyLfo, 1.0f + slot);
    p.setValue(s.frequencyEnvelope, 4.0f - slot);
    if (s.gain >= 0) p.setValue(s.gain, 7.0f);
    if (s.qLfo >= 0) p.setValue(s.qLfo, 2.0f + slot), p.setValue(s.qEnvelope, 3.0f - slot);
  }
  for (int slot = 0; slot < 4; ++slot) {
    const Slot& s = slots[slot];
    const VoiceFilterSettings f = voiceFilterSettings(p, slot);
    EXPECT_EQ(f.frequency, p.getValue(s.frequency)) << slot;
    EXPECT_EQ(f.q, p.getValue(s.q)) << slot;
    EXPECT_EQ(f.frequencyLfo, 1 + slot) << slot;
    EXPECT_EQ(f.frequencyEnvelope, 4 - slot) << slot;
    EXPECT_EQ(f.gain, s.gain >= 0 ? p.getValue(s.gain) : 0.0f) << slot;
    EXPECT_EQ(f.qLfo, s.qLfo >= 0 ? 2 + slot : 0) << slot;
    EXPECT_EQ(f.qEnvelope, s.qLfo >= 0 ? 3 - slot : 0) << slot;
  }
}

}  // namespace
