/*
 * Turns an instrument's parameter block into the settings of the effect chain and the four voice
 * filter slots, reading fixed parameter indices. Switches and whole-number settings go through
 * getInt, so they are rounded values, while continuous settings are getValue reads.
 * effectChainSettings reads the five switches and fills in only the settings of effects that are
 * on. Nothing is cached: each call reads the block afresh.
 */
#include "synth/unit_settings.h"

#include "synth/module_set.h"

namespace {

// A switch is on when its value rounds to a nonzero integer, so 0.5 counts as on and 0.4 as off.
constexpr int kFlangerOn = 244;
constexpr int kPhaserOn = 211;
constexpr int kDistortionOn = 215;
constexpr int kDelayOn = 220;
constexpr int kReverbOn = 224;

FlangerSettings flangerSettings(const ParameterBlock& parameters) {
  FlangerSettings s;
  s.sweepSpeed = parameters.getValue(245);
  s.sweepUpperLimit = parameters.getValue(246);
  s.depth = parameters.getValue(247);
  s.feedback = parameters.getValue(248);
  s.stereo = parameters.getInt(258) != 0;
  return s;
}

PhaserSettings phaserSettings(const ParameterBlock& parameters) {
  PhaserSettings s;
  s.lfoRate = parameters.getValue(213);
  s.feedback = parameters.getValue(214);
  return s;
}

DistortionSettings distortionSettings(const ParameterBlock& parameters) {
  DistortionSettings s;
  s.mode = parameters.getValue(216);
  s.drive = parameters.getValue(217);
  s.resolution = parameters.getValue(218);
  s.hold = parameters.getValue(219);
  return s;
}

ReverbSettings reverbSettings(const ParameterBlock& parameters) {
  ReverbSettings s;
  s.roomSize = parameters.getValue(225);
  s.damping = parameters.getValue(226);
  s.wetLevel = parameters.getValue(227);
  s.dryLevel = parameters.getValue(228);
  s.width = parameters.getValue(229);
  return s;
}

// Parameter indices of one filter slot; -1 where the slot has no such parameter.
struct SlotParameters {
  int frequency, q, gain, frequencyLfo, frequencyEnvelope, qLfo, qEnvelope;
};

// Indexed by slot 0..3 with no range check. Band-pass reads its Q from 193 and its gain from 192.
// Only low-pass and high-pass have Q modulation parameters.
constexpr SlotParameters kSlots[4] = {
    {177, 178, -1, 179, 180, 181, 182},  // low-pass
    {184, 185, -1, 186, 187, 188, 189},  // high-pass
    {191, 193, 192, 194, 195, -1, -1},   // band-pass
    {197, 198, -1, 199, 200, -1, -1},    // notch
};

}  // namespace

EffectChainSettings effectChainSettings(const ParameterBlock& parameters) {
  EffectChainSettings s;
  s.flangerOn = parameters.getInt(kFlangerOn) != 0;
  s.phaserOn = parameters.getInt(kPhaserOn) != 0;
  s.distortionOn = parameters.getInt(kDistortionOn) != 0;
  s.delayOn = parameters.getInt(kDelayOn) != 0;
  s.reverbOn = parameters.getInt(kReverbOn) != 0;
  // The settings of switched-off effects keep the struct's defaults and are not read.
  if (s.flangerOn) s.flanger = flangerSettings(parameters);
  if (s.phaserOn) s.phaser = phaserSettings(parameters);
  if (s.distortionOn) s.distortion = distortionSettings(parameters);
  if (s.delayOn) s.delay = delaySettings(parameters);
  if (s.reverbOn) s.reverb = reverbSettings(parameters);
  return s;
}

DelaySettings delaySettings(const ParameterBlock& parameters) {
  DelaySettings s;
  // Delay times are read as rounded integers, unlike the feedback.
  s.leftTime = parameters.getInt(221);
  s.rightTime = parameters.getInt(222);
  s.feedback = parameters.getValue(223);
  return s;
}

VoiceFilterSettings voiceFilterSettings(const ParameterBlock& parameters, int slot) {
  const SlotParameters& p = kSlots[slot];
  VoiceFilterSettings s;
  s.frequency = parameters.getValue(p.frequency);
  s.q = parameters.getValue(p.q);
  // Where a slot has no gain or Q-modulation parameter, those fields keep the VoiceFilterSettings
  // defaults.
  if (p.gain >= 0) s.gain = parameters.getValue(p.gain);
  s.frequencyLfo = parameters.getInt(p.frequencyLfo);
  s.frequencyEnvelope = parameters.getInt(p.frequencyEnvelope);
  if (p.qLfo >= 0) {
    s.qLfo = parameters.getInt(p.qLfo);
    s.qEnvelope = parameters.getInt(p.qEnvelope);
  }
  return s;
}

EffectUnits effectUnits(ModuleSet& moduleSet) {
  return EffectUnits{moduleSet.flanger, moduleSet.phaser, moduleSet.distortion, moduleSet.delay, moduleSet.reverb};
}
