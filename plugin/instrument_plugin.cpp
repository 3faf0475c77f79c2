// The instrument as a plugin: one instance is one instrument (the engine's slot 0),
// driven by the host's MIDI notes and its 259 parameters, with the player's own
// timing: notes and parameter changes act at the next 100-frame boundary, so the
// output at 44100 Hz is the player's, bit for bit, whatever the host's buffer sizes.
#include "DistrhoPlugin.hpp"

#include <atomic>
#include <cstring>
#include <memory>

#include "instrument_bytes.h"
#include "instrument_stream.h"
#include "parameter_info.h"

START_NAMESPACE_DISTRHO

namespace {

// Key of the plugin's only state entry, the instrument as exchange text; getState and setState
// ignore every other key.
constexpr const char* kStateKey = "instrument";

// One plugin instance: the host-facing bytes live in bytes_, written by parameter, program and
// state calls from any thread, and stream_ turns them and the MIDI notes into sound; run is the
// one place where the two meet.
class InstrumentPlugin final : public Plugin {
 public:
  // The framework counts are the parameters, 13 programs and one state. Preset 0 goes into bytes_
  // before start, so the stream begins from the same bytes the host will read back. The latency is
  // reported because at rates other than 44100 the stream's sound comes that many host frames
  // after its event.
  InstrumentPlugin()
      : Plugin(plugin::kParameterCount, plugin::kFactoryPresetCount, 1), stream_(getSampleRate()) {
    loadBytes(plugin::factoryPreset(0));
    stream_.start(current());
    setLatency(stream_.latency());
  }

 protected:
  const char* getLabel() const override { return "songsynth"; }
  const char* getDescription() const override {
    return "The song player's synthesizer as an instrument: 3 oscillators, noise, 4 envelopes, 4 LFOs, "
           "4 filters and an effect chain, sounding exactly as the player plays it.";
  }
  const char* getMaker() const override { return "songplayer"; }
  const char* getLicense() const override { return "ISC"; }
  uint32_t getVersion() const override { return d_version(1, 0, 0); }
  int64_t getUniqueId() const override { return d_cconst('S', 'n', 'g', 'S'); }

  void initAudioPort(bool input, uint32_t index, AudioPort& port) override {
    port.groupId = kPortGroupStereo;
    Plugin::initAudioPort(input, index, port);
  }

  // The default is preset 0's byte in host units, matching what the constructor loaded. A choice
  // parameter gets one enumeration entry per integer from min to max, labelled from info.choices
  // in order, so min 0 and max 2 give entries 0, 1 and 2 labelled choices[0..2]; the label array
  // must be at least that long.
  void initParameter(uint32_t index, Parameter& parameter) override {
    const plugin::ParameterInfo& info = plugin::parameterInfo(static_cast<int>(index));
    parameter.name = info.name.c_str();
    parameter.symbol = info.symbol.c_str();
    parameter.unit = info.unit;
    parameter.groupId = static_cast<uint32_t>(info.group);
    // Spare bytes are not offered for automation.
    parameter.hints = info.kind == plugin::Kind::spare ? 0 : kParameterIsAutomatable;
    parameter.ranges.min = info.min;
    parameter.ranges.max = info.max;
    parameter.ranges.def = plugin::hostValue(static_cast<int>(index), plugin::factoryPreset(0)[index]);
    if (info.kind == plugin::Kind::integer || info.kind == plugin::Kind::choice)
      parameter.hints |= kParameterIsInteger;
    if (info.kind == plugin::Kind::choice) {
      const int count = static_cast<int>(info.max - info.min) + 1;
      auto* values = new ParameterEnumerationValue[count];
      for (int k = 0; k < count; ++k) {
        values[k].value = info.min + static_cast<float>(k);
        values[k].label = info.choices[k];
      }
      parameter.enumValues.count = static_cast<uint8_t>(count);
      parameter.enumValues.restrictedMode = true;
      parameter.enumValues.values = values;
    }
  }

  void initPortGroup(uint32_t groupId, PortGroup& portGroup) override {
    const auto group = static_cast<plugin::Group>(groupId);
    portGroup.name = plugin::groupName(group);
    portGroup.symbol = plugin::groupSymbol(group);
  }

  void initProgramName(uint32_t index, String& programName) override {
    programName = plugin::factoryPresetName(static_cast<int>(index));
  }

  void initState(uint32_t index, State& state) override {
    // Only one state exists, as declared in the constructor.
    if (index != 0) return;
    state.key = kStateKey;
    state.label = "Instrument (preset column)";
    state.description =
        "The instrument's 259 preset bytes in parameter order, as one column of the readable preset table";
    state.defaultValue = plugin::formatColumn(plugin::factoryPreset(0)).c_str();
    state.hints = kStateIsHostWritable;
  }

  float getParameterValue(uint32_t index) const override {
    return plugin::hostValue(static_cast<int>(index), bytes_[index].load(std::memory_order_relaxed));
  }

  // byteForHostValue hands back the current byte when the value only echoes it, so a host
  // re-sending what it read never moves the byte to another byte with the same reading; the atomic
  // is written only on a real change.
  void setParameterValue(uint32_t index, float value) override {
    const uint8_t current = bytes_[index].load(std::memory_order_relaxed);
    const uint8_t byte = plugin::byteForHostValue(static_cast<int>(index), value, current);
    if (byte != current) bytes_[index].store(byte, std::memory_order_relaxed);
  }

  // Only bytes_ changes here; the stream takes the new bytes at the start of the next run, so the
  // change acts at the next 100-frame boundary instead of restarting the instrument.
  void loadProgram(uint32_t index) override { loadBytes(plugin::factoryPreset(static_cast<int>(index))); }

  String getState(const char* key) const override {
    if (std::strcmp(key, kStateKey) != 0) return String();
    return String(plugin::formatColumn(current()).c_str());
  }

  void setState(const char* key, const char* value) override {
    if (std::strcmp(key, kStateKey) != 0) return;
    plugin::InstrumentBytes parsed;
    // Text that does not parse leaves the instrument as it was.
    if (plugin::parseColumn(value, parsed)) loadBytes(parsed);
  }

  // A new instrument from the current bytes: sounding notes and effect tails are dropped, and the
  // latency is reported again because it depends on the rate.
  void activate() override {
    stream_.setHostRate(getSampleRate());
    stream_.start(current());
    setLatency(stream_.latency());
  }

  void sampleRateChanged(double rate) override {
    stream_.setHostRate(rate);
    stream_.start(current());
    setLatency(stream_.latency());
  }

  // Bytes go to the stream before the notes, so a parameter change and a note in the same buffer
  // both see the new setting; setByte skips unchanged bytes, so the loop costs little when nothing
  // moved. Events shorter than three bytes or beyond the buffer are dropped, the channel nibble is
  // masked off, note-on with velocity 0 counts as note-off, and all other messages are ignored.
  void run(const float**, float** outputs, uint32_t frames, const MidiEvent* events, uint32_t eventCount) override {
    for (int i = 0; i < plugin::kParameterCount; ++i) stream_.setByte(i, bytes_[i].load(std::memory_order_relaxed));
    for (uint32_t e = 0; e < eventCount; ++e) {
      const MidiEvent& event = events[e];
      if (event.size < 3 || event.frame >= frames) continue;
      const uint8_t status = event.data[0] & 0xF0;
      const uint8_t note = event.data[1] & 0x7F;
      const uint8_t velocity = event.data[2] & 0x7F;
      if (status == 0x90 && velocity != 0)
        stream_.noteOn(note, velocity, event.frame);
      else if (status == 0x80 || status == 0x90)
        stream_.noteOff(note, event.frame);
    }
    stream_.render(outputs[0], outputs[1], frames);
  }

 private:
  // Copies bytes_ into one array, the form that start and formatColumn take.
  plugin::InstrumentBytes current() const {
    plugin::InstrumentBytes bytes;
    for (int i = 0; i < plugin::kParameterCount; ++i) bytes[i] = bytes_[i].load(std::memory_order_relaxed);
    return bytes;
  }
  void loadBytes(const plugin::InstrumentBytes& bytes) {
    for (int i = 0; i < plugin::kParameterCount; ++i) bytes_[i].store(bytes[i], std::memory_order_relaxed);
  }

  // What the host set (any thread); the stream takes them at the start of each run.
  std::atomic<uint8_t> bytes_[plugin::kParameterCount] = {};
  plugin::InstrumentStream stream_;

  DISTRHO_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(InstrumentPlugin)
};

}  // namespace

Plugin* createPlugin() { return new InstrumentPlugin(); }

END_NAMESPACE_DISTRHO
