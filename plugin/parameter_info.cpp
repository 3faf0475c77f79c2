/*
 * Describes the instrument's 259 parameters to the host and converts between their bytes and host
 * values. describe gives each index a group, symbol, name, kind, unit and choice labels, leaving
 * unnamed indices spare; table() builds this once, takes each range from a ParameterBlock and
 * records what that block reads at each of the 256 byte positions, as a float and as an integer.
 * hostValue and byteForHostValue then answer from these lookups alone, so after the first build no
 * ParameterBlock is touched.
 */
#include "parameter_info.h"

#include <cmath>

#include "synth/parameter_block.h"

namespace plugin {
namespace {

// Choice labels, one per integer from the parameter's min upward; the plugin reads max - min + 1
// of them for each choice parameter, so an array must be at least that long for every parameter
// that uses it.
const char* const kModes[] = {"add", "multiply", "phase-modulated multiply"};
const char* const kWaveforms[] = {"off",     "sine",    "rising saw", "falling saw", "pulse",
                                  "triangle", "spectral", "table 1",   "table 2",     "table 3",
                                  "table 4", "table 5", "table 6",    "table 7"};
const char* const kLfoSelect[] = {"none", "LFO 1", "LFO 2", "LFO 3", "LFO 4"};
const char* const kEnvelopeSelect[] = {"none", "envelope 1", "envelope 2", "envelope 3", "envelope 4"};
const char* const kGateSelect[] = {"gate", "envelope 1", "envelope 2", "envelope 3", "envelope 4"};
const char* const kPanLaw[] = {"linear", "square root"};
const char* const kOnOff[] = {"off", "on"};
const char* const kRouting[] = {"serial", "parallel"};
const char* const kNoiseType[] = {"off", "white", "pink", "silent 3", "silent 4", "silent 5", "silent 6"};
const char* const kNoteGate[] = {"play notes", "ignore notes 1", "ignore notes 2", "ignore notes 3"};
const char* const kLfoShapes[] = {"off",     "sine",    "rising saw", "falling saw", "pulse",
                                  "triangle", "table 0", "table 1",   "table 2",     "table 3",
                                  "table 4", "table 5", "table 6",    "table 7"};
const char* const kCombination[] = {"none", "add", "multiply"};
const char* const kProfiles[] = {"narrow", "side bands", "wide", "Gaussian"};
const char* const kFlangerStereo[] = {"mono", "stereo"};

struct GroupNames {
  const char* symbol;
  const char* name;
};
// Indexed by static_cast<int>(Group), so the order must follow the Group enumeration; the
// static_assert below checks only the count.
constexpr GroupNames kGroups[] = {
    {"voice", "Voice"},           {"osc1", "Oscillator 1"},     {"osc2", "Oscillator 2"},
    {"osc3", "Oscillator 3"},     {"noise", "Noise"},           {"env1", "Envelope 1"},
    {"env2", "Envelope 2"},       {"env3", "Envelope 3"},       {"env4", "Envelope 4"},
    {"lfo1", "LFO 1"},            {"lfo2", "LFO 2"},            {"lfo3", "LFO 3"},
    {"lfo4", "LFO 4"},            {"lowpass", "Low-pass filter"}, {"highpass", "High-pass filter"},
    {"bandpass", "Band-pass filter"}, {"notch", "Notch filter"}, {"phaser", "Phaser"},
    {"distortion", "Distortion"}, {"delay", "Delay"},           {"reverb", "Reverb"},
    {"flanger", "Flanger"},       {"spare", "Spare (not read)"}};
static_assert(sizeof kGroups / sizeof kGroups[0] == static_cast<int>(Group::count));

// Relies on the groups of a family being consecutive in Group: oscillator1 with k = 2 gives the
// third oscillator's group.
Group offsetGroup(Group first, int k) { return static_cast<Group>(static_cast<int>(first) + k); }

// Kept on the heap by table(): each of the two lookups holds 259 × 256 = 66304 entries.
struct Table {
  ParameterInfo info[kParameterCount];
  // What the instrument reads at each byte: the mapped value and the integer.
  float values[kParameterCount][256];
  int32_t integers[kParameterCount][256];
};

// min and max are left alone here; table() fills them from the ParameterBlock after describe has
// run.
void set(ParameterInfo& p, Group group, std::string symbol, std::string name, Kind kind, const char* unit = "",
         const char* const* choices = nullptr) {
  p.group = group;
  p.symbol = std::move(symbol);
  p.name = std::move(name);
  p.kind = kind;
  p.unit = unit;
  p.choices = choices;
}

// Every index first becomes spare with its number in symbol and name, e.g. spare7 and Spare 7; the
// named sets below overwrite theirs, so 6 to 16, 95 to 135, 201 to 210, 212, 230 to 238, 243 and
// 255 to 257 stay spare.
void describe(ParameterInfo* info) {
  for (int i = 0; i < kParameterCount; ++i)
    set(info[i], Group::spare, "spare" + std::to_string(i), "Spare " + std::to_string(i), Kind::spare);

  set(info[0], Group::voice, "gain", "Gain", Kind::value, "dB");
  set(info[1], Group::voice, "filter_routing", "Filter routing", Kind::choice, "", kRouting);
  set(info[2], Group::voice, "polyphony", "Polyphony", Kind::value, "voices");
  set(info[3], Group::voice, "glide", "Glide time", Kind::value, "s");
  set(info[4], Group::voice, "unison_detune", "Unison detune", Kind::value);
  set(info[5], Group::voice, "unison_copies", "Unison copies", Kind::integer);
  set(info[94], Group::voice, "note_gate", "Note-on gate", Kind::choice, "", kNoteGate);
  set(info[242], Group::voice, "unison_pan", "Unison pan spread", Kind::value);

  // Each oscillator holds 23 consecutive bytes from 17 + 23j: oscillator 1 spans 17 to 39, 2 spans
  // 40 to 62 and 3 spans 63 to 85; only its spectral profile (249 + j) and bandwidth scale (252 +
  // j) lie elsewhere.
  for (int j = 0; j < 3; ++j) {
    const int b = 17 + 23 * j;
    const Group g = offsetGroup(Group::oscillator1, j);
    const std::string s = "osc" + std::to_string(j + 1) + "_";
    const std::string n = "Osc " + std::to_string(j + 1) + " ";
    set(info[b + 0], g, s + "mode", n + "mode", Kind::choice, "", kModes);
    set(info[b + 1], g, s + "waveform", n + "waveform", Kind::choice, "", kWaveforms);
    set(info[b + 2], g, s + "drive", n + "drive", Kind::value);
    set(info[b + 3], g, s + "width", n + "width / spectral bandwidth", Kind::value);
    set(info[b + 4], g, s + "sweep", n + "width sweep / spectral slope", Kind::value, "Hz");
    set(info[b + 5], g, s + "phase_left", n + "left start phase", Kind::value, "cycles");
    set(info[b + 6], g, s + "phase_right", n + "right start phase", Kind::value, "cycles");
    set(info[b + 7], g, s + "harmonics", n + "spectral harmonics", Kind::value);
    set(info[b + 8], g, s + "pm_depth", n + "phase-modulation depth", Kind::value);
    set(info[b + 9], g, s + "level", n + "level", Kind::value);
    set(info[b + 10], g, s + "level_lfo", n + "level LFO", Kind::choice, "", kLfoSelect);
    set(info[b + 11], g, s + "level_env", n + "level envelope", Kind::choice, "", kGateSelect);
    set(info[b + 12], g, s + "fixed_freq", n + "fixed frequency (squared)", Kind::value, "sqrt Hz");
    set(info[b + 13], g, s + "pitch_lfo", n + "pitch LFO", Kind::choice, "", kLfoSelect);
    set(info[b + 14], g, s + "pitch_env", n + "pitch envelope", Kind::choice, "", kEnvelopeSelect);
    set(info[b + 15], g, s + "octave", n + "octave", Kind::integer, "oct");
    set(info[b + 16], g, s + "semitone", n + "semitone", Kind::integer, "st");
    set(info[b + 17], g, s + "fine_left", n + "left fine tune", Kind::value);
    set(info[b + 18], g, s + "fine_right", n + "right fine tune", Kind::value);
    set(info[b + 19], g, s + "pan", n + "pan", Kind::value);
    set(info[b + 20], g, s + "pan_law", n + "pan law", Kind::choice, "", kPanLaw);
    set(info[b + 21], g, s + "pan_lfo", n + "pan LFO", Kind::choice, "", kLfoSelect);
    set(info[b + 22], g, s + "pan_env", n + "pan envelope", Kind::choice, "", kEnvelopeSelect);
    set(info[249 + j], g, s + "profile", n + "spectral profile", Kind::choice, "", kProfiles);
    set(info[252 + j], g, s + "bw_scale", n + "spectral bandwidth scale", Kind::value);
  }

  set(info[86], Group::noise, "noise_type", "Noise type", Kind::choice, "", kNoiseType);
  set(info[87], Group::noise, "noise_level", "Noise level", Kind::value);
  set(info[88], Group::noise, "noise_level_lfo", "Noise level LFO", Kind::choice, "", kLfoSelect);
  set(info[89], Group::noise, "noise_level_env", "Noise level envelope", Kind::choice, "", kGateSelect);
  set(info[90], Group::noise, "noise_pan", "Noise pan", Kind::value);
  set(info[91], Group::noise, "noise_pan_law", "Noise pan law", Kind::choice, "", kPanLaw);
  set(info[92], Group::noise, "noise_pan_lfo", "Noise pan LFO", Kind::choice, "", kLfoSelect);
  set(info[93], Group::noise, "noise_pan_env", "Noise pan envelope", Kind::choice, "", kEnvelopeSelect);

  // Four bytes per LFO from 136 + 4k, so LFO 4 spans 148 to 151. The combination byte sits at 238
  // + k for LFOs 2 to 4 only, bytes 239 to 241, and is named after the LFO before it.
  for (int k = 0; k < 4; ++k) {
    const int b = 136 + 4 * k;
    const Group g = offsetGroup(Group::lfo1, k);
    const std::string s = "lfo" + std::to_string(k + 1) + "_";
    const std::string n = "LFO " + std::to_string(k + 1) + " ";
    set(info[b + 0], g, s + "shape", n + "shape", Kind::choice, "", kLfoShapes);
    set(info[b + 1], g, s + "key_sync", n + "key sync", Kind::choice, "", kOnOff);
    set(info[b + 2], g, s + "rate", n + "rate (squared)", Kind::value, "sqrt Hz");
    set(info[b + 3], g, s + "depth", n + "depth", Kind::value);
    if (k > 0) set(info[238 + k], g, s + "combine", n + "combination with LFO " + std::to_string(k), Kind::choice, "",
                   kCombination);
  }

  // Symbols and display names differ only in the last stage.
  static const char* const kStages[] = {"attack", "decay", "sustain", "release", "curve", "peak"};
  static const char* const kStageNames[] = {"attack", "decay", "sustain", "release", "curve", "peak level"};
  // Six bytes per envelope from 152 + 6k: envelope 1 spans 152 to 157 and envelope 4 spans 170 to
  // 175.
  for (int k = 0; k < 4; ++k) {
    const Group g = offsetGroup(Group::envelope1, k);
    for (int m = 0; m < 6; ++m)
      set(info[152 + 6 * k + m], g, "env" + std::to_string(k + 1) + "_" + kStages[m],
          "Env " + std::to_string(k + 1) + " " + kStageNames[m], Kind::value);
  }

  set(info[176], Group::lowPass, "lp_on", "Low-pass on", Kind::choice, "", kOnOff);
  set(info[177], Group::lowPass, "lp_cutoff", "Low-pass cutoff", Kind::value, "sqrt Hz");
  set(info[178], Group::lowPass, "lp_q", "Low-pass q", Kind::value);
  set(info[179], Group::lowPass, "lp_cutoff_lfo", "Low-pass cutoff LFO", Kind::choice, "", kLfoSelect);
  set(info[180], Group::lowPass, "lp_cutoff_env", "Low-pass cutoff envelope", Kind::choice, "", kEnvelopeSelect);
  set(info[181], Group::lowPass, "lp_q_lfo", "Low-pass q LFO", Kind::choice, "", kLfoSelect);
  set(info[182], Group::lowPass, "lp_q_env", "Low-pass q envelope", Kind::choice, "", kEnvelopeSelect);
  set(info[183], Group::highPass, "hp_on", "High-pass on", Kind::choice, "", kOnOff);
  set(info[184], Group::highPass, "hp_cutoff", "High-pass cutoff", Kind::value, "sqrt Hz");
  set(info[185], Group::highPass, "hp_q", "High-pass q", Kind::value);
  set(info[186], Group::highPass, "hp_cutoff_lfo", "High-pass cutoff LFO", Kind::choice, "", kLfoSelect);
  set(info[187], Group::highPass, "hp_cutoff_env", "High-pass cutoff envelope", Kind::choice, "", kEnvelopeSelect);
  set(info[188], Group::highPass, "hp_q_lfo", "High-pass q LFO", Kind::choice, "", kLfoSelect);
  set(info[189], Group::highPass, "hp_q_env", "High-pass q envelope", Kind::choice, "", kEnvelopeSelect);
  set(info[190], Group::bandPass, "bp_on", "Band-pass on", Kind::choice, "", kOnOff);
  set(info[191], Group::bandPass, "bp_freq", "Band-pass frequency", Kind::value, "sqrt Hz");
  set(info[192], Group::bandPass, "bp_gain", "Band-pass gain", Kind::value, "dB");
  set(info[193], Group::bandPass, "bp_q", "Band-pass q", Kind::value);
  set(info[194], Group::bandPass, "bp_freq_lfo", "Band-pass frequency LFO", Kind::choice, "", kLfoSelect);
  set(info[195], Group::bandPass, "bp_freq_env", "Band-pass frequency envelope", Kind::choice, "", kEnvelopeSelect);
  set(info[196], Group::notch, "notch_on", "Notch on", Kind::choice, "", kOnOff);
  set(info[197], Group::notch, "notch_freq", "Notch frequency", Kind::value, "sqrt Hz");
  set(info[198], Group::notch, "notch_q", "Notch q", Kind::value);
  set(info[199], Group::notch, "notch_freq_lfo", "Notch frequency LFO", Kind::choice, "", kLfoSelect);
  set(info[200], Group::notch, "notch_freq_env", "Notch frequency envelope", Kind::choice, "", kEnvelopeSelect);

  set(info[211], Group::phaser, "phaser_on", "Phaser on", Kind::choice, "", kOnOff);
  set(info[213], Group::phaser, "phaser_rate", "Phaser rate", Kind::value, "Hz");
  set(info[214], Group::phaser, "phaser_feedback", "Phaser feedback", Kind::value);
  set(info[215], Group::distortion, "dist_on", "Distortion on", Kind::choice, "", kOnOff);
  set(info[216], Group::distortion, "dist_mode", "Distortion mode (clip, tanh, sine, table)", Kind::value);
  set(info[217], Group::distortion, "dist_drive", "Distortion drive", Kind::value);
  set(info[218], Group::distortion, "dist_resolution", "Distortion resolution", Kind::value);
  set(info[219], Group::distortion, "dist_hold", "Distortion hold", Kind::value);
  set(info[220], Group::delay, "delay_on", "Delay on", Kind::choice, "", kOnOff);
  set(info[221], Group::delay, "delay_left", "Delay left time", Kind::value, "ms");
  set(info[222], Group::delay, "delay_right", "Delay right time", Kind::value, "ms");
  set(info[223], Group::delay, "delay_feedback", "Delay feedback", Kind::value);
  set(info[224], Group::reverb, "reverb_on", "Reverb on", Kind::choice, "", kOnOff);
  set(info[225], Group::reverb, "reverb_room", "Reverb room size", Kind::value);
  set(info[226], Group::reverb, "reverb_damping", "Reverb damping", Kind::value);
  set(info[227], Group::reverb, "reverb_wet", "Reverb wet level", Kind::value);
  set(info[228], Group::reverb, "reverb_dry", "Reverb dry level", Kind::value);
  set(info[229], Group::reverb, "reverb_width", "Reverb width", Kind::value);
  set(info[244], Group::flanger, "flanger_on", "Flanger on", Kind::choice, "", kOnOff);
  set(info[245], Group::flanger, "flanger_speed", "Flanger sweep speed", Kind::value);
  set(info[246], Group::flanger, "flanger_limit", "Flanger sweep upper limit", Kind::value);
  set(info[247], Group::flanger, "flanger_depth", "Flanger depth", Kind::value);
  set(info[248], Group::flanger, "flanger_feedback", "Flanger feedback", Kind::value);
  set(info[258], Group::flanger, "flanger_stereo", "Flanger stereo", Kind::choice, "", kFlangerStereo);
}

// The first call builds everything: a function-local static is initialised once even when threads
// race, and the table then lives for the rest of the program. That call runs 259 × 256 = 66304
// rounds of setting a position and reading its value and integer, so it is the one costly call of
// this file.
const Table& table() {
  static const Table* built = [] {
    auto* t = new Table();
    describe(t->info);
    ParameterBlock block;
    for (int i = 0; i < kParameterCount; ++i) {
      // Ranges come from the block itself, so they agree with what the instrument reads.
      t->info[i].min = block[i].min;
      t->info[i].max = block[i].max;
      // Byte b stands for position b × 0.01, so byte 100 is position 1.0 and byte 255 is 2.55;
      // values[i][b] and integers[i][b] are what the block reads back at that position, so the
      // host sees the instrument's own readings instead of a formula.
      for (int b = 0; b < 256; ++b) {
        block.setPosition(i, static_cast<float>(b) * 0.01f);
        t->values[i][b] = block.getValue(i);
        t->integers[i][b] = block.getInt(i);
      }
    }
    return t;
  }();
  return *built;
}

}  // namespace

// index must lie in 0 to kParameterCount - 1, and group below Group::count for the two lookups
// after it.
const ParameterInfo& parameterInfo(int index) { return table().info[index]; }
const char* groupName(Group group) { return kGroups[static_cast<int>(group)].name; }
const char* groupSymbol(Group group) { return kGroups[static_cast<int>(group)].symbol; }

// What the instrument reads at this byte, a plain lookup once the table is built.
float readValue(int index, uint8_t byte) { return table().values[index][byte]; }
int32_t readInt(int index, uint8_t byte) { return table().integers[index][byte]; }

// Integer and choice kinds report the byte's integer reading; every other kind, spare included,
// reports its mapped float.
float hostValue(int index, uint8_t byte) {
  const Table& t = table();
  const Kind kind = t.info[index].kind;
  if (kind == Kind::integer || kind == Kind::choice) return static_cast<float>(t.integers[index][byte]);
  return t.values[index][byte];
}

// Returns current unchanged when the value is what current already shows or is not finite: many
// bytes can share one reading, and an echo must not jump to another of them.
uint8_t byteForHostValue(int index, float value, uint8_t current) {
  const Table& t = table();
  const ParameterInfo& p = t.info[index];
  if (value == hostValue(index, current) || !std::isfinite(value)) return current;
  // For example, if bytes 40 to 49 all read the integer 3, the one whose mapped value lies closest
  // to 3.0 wins, and on a tie the lowest of them, since only a strictly smaller distance replaces
  // the best. An integer that no byte reads falls to byte 0 when at or below min and to kGridTop
  // otherwise.
  if (p.kind == Kind::integer || p.kind == Kind::choice) {
    // The byte whose reading is this integer and whose mapped value lies nearest to it.
    const int32_t wanted = static_cast<int32_t>(std::lround(value));
    int best = -1;
    float bestDistance = 0.0f;
    for (int b = 0; b <= kGridTop; ++b) {
      if (t.integers[index][b] != wanted) continue;
      const float distance = std::fabs(t.values[index][b] - static_cast<float>(wanted));
      if (best < 0 || distance < bestDistance) best = b, bestDistance = distance;
    }
    if (best >= 0) return static_cast<uint8_t>(best);
    return static_cast<float>(wanted) <= p.min ? 0 : kGridTop;
  }
  // Continuous kinds map linearly: min goes to byte 0, max to kGridTop, and a value halfway
  // between lands on the byte nearest kGridTop / 2.
  const double q = (static_cast<double>(value) - p.min) / (static_cast<double>(p.max) - p.min) * kGridTop;
  // Besides values at or below min, this catches NaN, which q becomes when max equals min and the
  // value equals both; a value above such a range gives infinity and takes kGridTop on the next
  // line.
  if (!(q > 0.0)) return 0;
  if (q >= kGridTop) return kGridTop;
  return static_cast<uint8_t>(std::lround(q));
}

}  // namespace plugin
