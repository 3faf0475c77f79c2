// A small headless LV2 host on lilv: loads the plugin from its bundle, gives it an
// instrument through the state interface, plays a test case with random buffer
// sizes (1..8192 frames, new for each run) and writes what it rendered.
//
//   lv2_host BUNDLE_DIR PLUGIN_URI CASE.txt OUT_PREFIX [--seed N] [--rate R]
//            [--state-trip] [--cycles K] [--factory-preset N [--preset-ports]]
// --state-trip saves the state with lilv, restores it into a second instance (the
// second's saved state must be equal) and renders with that one; --factory-preset N
// takes the instrument from the bundle's N-th preset (0-based, in the order of their
// URIs) as a host applies one, with lilv_state_new_from_world and lilv_state_restore,
// instead of from the case (whose bytes must then be that preset's): the state alone,
// or with --preset-ports the state and the preset's port values, which must all be
// floats (hosts that take nothing else keep stale controls otherwise); --cycles K runs
// activate, play, deactivate K times first. Parameter changes of the case are
// written into the control ports at the start of a run that begins at their frame.
// Exit 0 on success, 1 on a failed check, 2 on bad arguments or a failing plugin.
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/midi/midi.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/presets/presets.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "case_file.h"

namespace {

constexpr uint32_t kMaxFrames = 8192;

struct UridMap {
  std::vector<std::string> uris;
  static LV2_URID map(LV2_URID_Map_Handle h, const char* uri) {
    auto* self = static_cast<UridMap*>(h);
    for (std::size_t i = 0; i < self->uris.size(); ++i)
      if (self->uris[i] == uri) return static_cast<LV2_URID>(i + 1);
    self->uris.emplace_back(uri);
    return static_cast<LV2_URID>(self->uris.size());
  }
  static const char* unmap(LV2_URID_Unmap_Handle h, LV2_URID urid) {
    auto* self = static_cast<UridMap*>(h);
    return urid >= 1 && urid <= self->uris.size() ? self->uris[urid - 1].c_str() : nullptr;
  }
};

LV2_Worker_Status scheduleNothing(LV2_Worker_Schedule_Handle, uint32_t, const void*) { return LV2_WORKER_SUCCESS; }

struct Host {
  LilvWorld* world = nullptr;
  const LilvPlugin* plugin = nullptr;
  UridMap uridMap;
  LV2_URID_Map map{&uridMap, UridMap::map};
  LV2_URID_Unmap unmap{&uridMap, UridMap::unmap};
  LV2_Worker_Schedule schedule{nullptr, scheduleNothing};
  int32_t minBlock = 1, maxBlock = kMaxFrames;
  float rate = 44100.0f;
  std::vector<LV2_Options_Option> options;
  LV2_Feature mapFeature{LV2_URID__map, &map};
  LV2_Feature unmapFeature{LV2_URID__unmap, &unmap};
  LV2_Feature scheduleFeature{LV2_WORKER__schedule, &schedule};
  LV2_Feature optionsFeature{LV2_OPTIONS__options, nullptr};
  LV2_Feature boundedFeature{LV2_BUF_SIZE__boundedBlockLength, nullptr};
  const LV2_Feature* features[6] = {};
  int nonFloatValues = 0;  // port values a state or preset gave in another type than float

  void setUp(float sampleRate) {
    rate = sampleRate;
    const LV2_URID intType = map.map(map.handle, LV2_ATOM__Int);
    const LV2_URID floatType = map.map(map.handle, LV2_ATOM__Float);
    options = {
        {LV2_OPTIONS_INSTANCE, 0, map.map(map.handle, LV2_BUF_SIZE__minBlockLength), sizeof(int32_t), intType,
         &minBlock},
        {LV2_OPTIONS_INSTANCE, 0, map.map(map.handle, LV2_BUF_SIZE__maxBlockLength), sizeof(int32_t), intType,
         &maxBlock},
        {LV2_OPTIONS_INSTANCE, 0, map.map(map.handle, LV2_PARAMETERS__sampleRate), sizeof(float), floatType, &rate},
        {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr}};
    optionsFeature.data = options.data();
    features[0] = &mapFeature;
    features[1] = &unmapFeature;
    features[2] = &scheduleFeature;
    features[3] = &optionsFeature;
    features[4] = &boundedFeature;
    features[5] = nullptr;
  }
};

// One instance with its port buffers.
struct Instance {
  LilvInstance* instance = nullptr;
  std::vector<float> controls;  // one value per port (unused for non-control ports)
  std::vector<float> left, right;
  std::vector<uint8_t> events;  // the atom sequence in
  std::vector<uint8_t> notify;  // the plugin's atom output (state changes)
  int notifyPort = -1;
  uint32_t eventsPort = 0, leftPort = 0, rightPort = 0;
  int latencyPort = -1;
  std::vector<int> parameterPort;  // parameter index -> port index

  bool create(Host& host) {
    instance = lilv_plugin_instantiate(host.plugin, host.rate, host.features);
    if (instance == nullptr) return false;
    const uint32_t ports = lilv_plugin_get_num_ports(host.plugin);
    controls.assign(ports, 0.0f);
    std::vector<float> defaults(ports, 0.0f);
    lilv_plugin_get_port_ranges_float(host.plugin, nullptr, nullptr, defaults.data());
    left.assign(kMaxFrames, 0.0f);
    right.assign(kMaxFrames, 0.0f);
    events.assign(64 * 1024, 0);
    notify.assign(64 * 1024, 0);
    LilvNode* audio = lilv_new_uri(host.world, LV2_CORE__AudioPort);
    LilvNode* control = lilv_new_uri(host.world, LV2_CORE__ControlPort);
    LilvNode* atom = lilv_new_uri(host.world, LV2_ATOM__AtomPort);
    LilvNode* output = lilv_new_uri(host.world, LV2_CORE__OutputPort);
    int audioOutputs = 0;
    for (uint32_t p = 0; p < ports; ++p) {
      const LilvPort* port = lilv_plugin_get_port_by_index(host.plugin, p);
      if (lilv_port_is_a(host.plugin, port, audio)) {
        if (audioOutputs++ == 0) {
          leftPort = p;
          lilv_instance_connect_port(instance, p, left.data());
        } else {
          rightPort = p;
          lilv_instance_connect_port(instance, p, right.data());
        }
      } else if (lilv_port_is_a(host.plugin, port, atom)) {
        if (lilv_port_is_a(host.plugin, port, output)) {
          notifyPort = static_cast<int>(p);
          lilv_instance_connect_port(instance, p, notify.data());
        } else {
          eventsPort = p;
          lilv_instance_connect_port(instance, p, events.data());
        }
      } else if (lilv_port_is_a(host.plugin, port, control)) {
        controls[p] = defaults[p];
        lilv_instance_connect_port(instance, p, &controls[p]);
        if (lilv_port_is_a(host.plugin, port, output))
          latencyPort = static_cast<int>(p);
        else
          parameterPort.push_back(static_cast<int>(p));
      }
    }
    lilv_node_free(audio);
    lilv_node_free(control);
    lilv_node_free(atom);
    lilv_node_free(output);
    return audioOutputs == 2;
  }
  ~Instance() {
    if (instance != nullptr) lilv_instance_free(instance);
  }
};

struct Retrieved {
  LV2_URID key;
  LV2_URID type;
  std::string value;
};
const void* retrieve(LV2_State_Handle handle, uint32_t key, size_t* size, uint32_t* type, uint32_t* flags) {
  auto* r = static_cast<Retrieved*>(handle);
  if (key != r->key) return nullptr;
  *size = r->value.size() + 1;
  *type = r->type;
  *flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
  return r->value.c_str();
}

bool giveBytes(Host& host, Instance& instance, const std::string& bytes) {
  const LV2_Descriptor* d = lilv_instance_get_descriptor(instance.instance);
  auto* state = static_cast<const LV2_State_Interface*>(d->extension_data(LV2_STATE__interface));
  if (state == nullptr) return false;
  const std::string key = std::string(lilv_node_as_uri(lilv_plugin_get_uri(host.plugin))) + "#instrument";
  Retrieved r{host.map.map(host.map.handle, key.c_str()), host.map.map(host.map.handle, LV2_ATOM__String), bytes};
  return state->restore(lilv_instance_get_handle(instance.instance), retrieve, &r, 0, host.features) ==
         LV2_STATE_SUCCESS;
}

const void* portValue(const char* symbol, void* data, uint32_t* size, uint32_t* type) {
  auto* pair = static_cast<std::pair<Host*, Instance*>*>(data);
  const LilvPlugin* plugin = pair->first->plugin;
  LilvNode* node = lilv_new_string(pair->first->world, symbol);
  const LilvPort* port = lilv_plugin_get_port_by_symbol(plugin, node);
  lilv_node_free(node);
  if (port == nullptr) return nullptr;
  *size = sizeof(float);
  *type = pair->first->map.map(pair->first->map.handle, LV2_ATOM__Float);
  return &pair->second->controls[lilv_port_get_index(plugin, port)];
}

// A port value from a saved state or a preset: lilv gives it as the literal's type
// (a whole number written as one arrives as atom:Int), converted to the port's float
// here; such values are counted, since some hosts skip every value but a float.
void setPortValue(const char* symbol, void* data, const void* value, uint32_t size, uint32_t type) {
  auto* pair = static_cast<std::pair<Host*, Instance*>*>(data);
  Host& host = *pair->first;
  LilvNode* node = lilv_new_string(host.world, symbol);
  const LilvPort* port = lilv_plugin_get_port_by_symbol(host.plugin, node);
  lilv_node_free(node);
  if (port == nullptr) return;
  float& control = pair->second->controls[lilv_port_get_index(host.plugin, port)];
  auto is = [&host, type](const char* uri) { return type == host.map.map(host.map.handle, uri); };
  if (!is(LV2_ATOM__Float)) ++host.nonFloatValues;
  if (is(LV2_ATOM__Float) && size == sizeof(float)) {
    std::memcpy(&control, value, sizeof(float));
  } else if (is(LV2_ATOM__Double) && size == sizeof(double)) {
    double d;
    std::memcpy(&d, value, sizeof d);
    control = static_cast<float>(d);
  } else if ((is(LV2_ATOM__Int) || is(LV2_ATOM__Bool)) && size == sizeof(int32_t)) {
    int32_t i;
    std::memcpy(&i, value, sizeof i);
    control = static_cast<float>(i);
  } else if (is(LV2_ATOM__Long) && size == sizeof(int64_t)) {
    int64_t i;
    std::memcpy(&i, value, sizeof i);
    control = static_cast<float>(i);
  } else {
    std::fprintf(stderr, "lv2_host: port %s: a value of a type the host does not read\n", symbol);
  }
}

std::string saveState(Host& host, Instance& instance) {
  std::pair<Host*, Instance*> data{&host, &instance};
  LilvState* state = lilv_state_new_from_instance(host.plugin, instance.instance, &host.map, nullptr, nullptr,
                                                  nullptr, nullptr, portValue, &data,
                                                  LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, host.features);
  if (state == nullptr) return {};
  char* text = lilv_state_to_string(host.world, &host.map, &host.unmap, state, "urn:test:state", nullptr);
  std::string result = text != nullptr ? text : "";
  lilv_free(text);
  lilv_state_free(state);
  return result;
}

bool restoreState(Host& host, Instance& instance, const std::string& text) {
  LilvState* state = lilv_state_new_from_string(host.world, &host.map, text.c_str());
  if (state == nullptr) return false;
  std::pair<Host*, Instance*> data{&host, &instance};
  lilv_state_restore(state, instance.instance, setPortValue, &data, 0, host.features);
  lilv_state_free(state);
  return true;
}

// Applies the plugin's factory preset `index` (in the order of the preset URIs) to the
// instance: its state through the plugin's state interface, and its port values when
// `ports` is set. False if there is no such preset or lilv cannot read it.
bool applyFactoryPreset(Host& host, Instance& instance, int index, bool ports) {
  LilvNode* presetClass = lilv_new_uri(host.world, LV2_PRESETS__Preset);
  LilvNodes* presets = lilv_plugin_get_related(host.plugin, presetClass);
  std::vector<std::string> uris;
  LILV_FOREACH (nodes, i, presets) uris.emplace_back(lilv_node_as_uri(lilv_nodes_get(presets, i)));
  lilv_nodes_free(presets);
  lilv_node_free(presetClass);
  std::sort(uris.begin(), uris.end());
  if (index < 0 || index >= static_cast<int>(uris.size())) {
    std::fprintf(stderr, "lv2_host: the bundle has %zu presets, not %d\n", uris.size(), index + 1);
    return false;
  }
  LilvNode* preset = lilv_new_uri(host.world, uris[index].c_str());
  lilv_world_load_resource(host.world, preset);
  LilvState* state = lilv_state_new_from_world(host.world, &host.map, preset);
  lilv_node_free(preset);
  if (state == nullptr) {
    std::fprintf(stderr, "lv2_host: lilv cannot read preset %s\n", uris[index].c_str());
    return false;
  }
  std::pair<Host*, Instance*> data{&host, &instance};
  host.nonFloatValues = 0;
  lilv_state_restore(state, instance.instance, ports ? setPortValue : nullptr, &data, 0, host.features);
  lilv_state_free(state);
  if (host.nonFloatValues != 0) {
    std::fprintf(stderr, "lv2_host: preset %s gives %d port values as other types than float\n",
                 uris[index].c_str(), host.nonFloatValues);
    return false;
  }
  return true;
}

// Writes the MIDI events of [position, position + n) into the sequence.
void fillEvents(Host& host, Instance& in, const TestCase& c, std::size_t& next, int64_t position, uint32_t n) {
  const LV2_URID midiType = host.map.map(host.map.handle, LV2_MIDI__MidiEvent);
  auto* seq = reinterpret_cast<LV2_Atom_Sequence*>(in.events.data());
  seq->atom.type = host.map.map(host.map.handle, LV2_ATOM__Sequence);
  seq->body.unit = 0;
  seq->body.pad = 0;
  uint32_t size = sizeof(LV2_Atom_Sequence_Body);
  for (; next < c.events.size() && c.events[next].frame < position + n; ++next) {
    const CaseEvent& e = c.events[next];
    if (e.kind == 'p') continue;  // written into the ports at the run's start
    auto* ev = reinterpret_cast<LV2_Atom_Event*>(in.events.data() + sizeof(LV2_Atom) + size);
    ev->time.frames = e.frame < position ? 0 : e.frame - position;
    ev->body.size = 3;
    ev->body.type = midiType;
    auto* data = reinterpret_cast<uint8_t*>(ev + 1);
    const int channel = static_cast<int>(e.frame % 16);
    data[0] = static_cast<uint8_t>((e.kind == 'n' ? 0x90 : 0x80) | channel);
    data[1] = static_cast<uint8_t>(e.index);
    data[2] = static_cast<uint8_t>(e.kind == 'n' ? e.velocity : 64);
    size += static_cast<uint32_t>(sizeof(LV2_Atom_Event) + 8);
  }
  seq->atom.size = size;
}

void play(Host& host, Instance& in, const TestCase& c, uint64_t seed, Output* output, int64_t frames) {
  SizeRandom sizes(seed);
  std::size_t nextNote = 0, nextParameter = 0;
  for (int64_t position = 0; position < frames;) {
    uint32_t n = static_cast<uint32_t>(std::min<int64_t>(sizes.next(1, kMaxFrames), frames - position));
    // Parameter changes at their frame: a run starts there.
    while (nextParameter < c.events.size() &&
           (c.events[nextParameter].kind != 'p' || c.events[nextParameter].frame < position)) {
      if (c.events[nextParameter].kind == 'p') {
        const CaseEvent& e = c.events[nextParameter];
        in.controls[in.parameterPort[e.index]] = e.value;
      }
      ++nextParameter;
    }
    if (nextParameter < c.events.size() && c.events[nextParameter].frame < position + n)
      n = static_cast<uint32_t>(std::max<int64_t>(c.events[nextParameter].frame - position, 0));
    if (n == 0) {
      const CaseEvent& e = c.events[nextParameter++];
      in.controls[in.parameterPort[e.index]] = e.value;
      continue;
    }
    fillEvents(host, in, c, nextNote, position, n);
    // The output sequence's capacity, as hosts give it before each run.
    auto* out = reinterpret_cast<LV2_Atom_Sequence*>(in.notify.data());
    out->atom.size = static_cast<uint32_t>(in.notify.size() - sizeof(LV2_Atom));
    out->atom.type = 0;
    lilv_instance_run(in.instance, n);
    if (output != nullptr) output->add(in.left.data(), in.right.data(), n);
    position += n;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: lv2_host BUNDLE_DIR PLUGIN_URI CASE.txt OUT_PREFIX [options]\n");
    return 2;
  }
  uint64_t seed = 1;
  float rate = 44100.0f;
  bool stateTrip = false;
  int cycles = 0;
  int factoryPreset = -1;
  bool presetPorts = false;
  for (int i = 5; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seed" && i + 1 < argc) seed = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--rate" && i + 1 < argc) rate = static_cast<float>(std::atof(argv[++i]));
    else if (a == "--state-trip") stateTrip = true;
    else if (a == "--cycles" && i + 1 < argc) cycles = std::atoi(argv[++i]);
    else if (a == "--factory-preset" && i + 1 < argc) factoryPreset = std::atoi(argv[++i]);
    else if (a == "--preset-ports") presetPorts = true;
    else if (a == "--count-allocations" || a == "--create-cycles") {
      if (a == "--create-cycles") ++i;  // the CLAP host's options; nothing to do here
    } else {
      std::fprintf(stderr, "lv2_host: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  TestCase c;
  if (!readCase(argv[3], c)) {
    std::fprintf(stderr, "lv2_host: cannot read case %s\n", argv[3]);
    return 2;
  }
  Host host;
  host.world = lilv_world_new();
  std::string bundle = std::string("file://") + argv[1];
  if (bundle.back() != '/') bundle += '/';
  LilvNode* bundleNode = lilv_new_uri(host.world, bundle.c_str());
  lilv_world_load_bundle(host.world, bundleNode);
  LilvNode* uri = lilv_new_uri(host.world, argv[2]);
  host.plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(host.world), uri);
  if (host.plugin == nullptr) {
    std::fprintf(stderr, "lv2_host: no plugin %s in %s\n", argv[2], argv[1]);
    return 2;
  }
  host.setUp(rate);
  int status = 0;
  auto* instance = new Instance();
  if (!instance->create(host) ||
      !(factoryPreset >= 0 ? applyFactoryPreset(host, *instance, factoryPreset, presetPorts)
                           : giveBytes(host, *instance, c.bytes))) {
    std::fprintf(stderr, "lv2_host: the plugin did not start or take the instrument\n");
    return 2;
  }
  if (stateTrip) {
    const std::string saved = saveState(host, *instance);
    auto* second = new Instance();
    if (saved.empty() || !second->create(host) || !restoreState(host, *second, saved)) return 2;
    if (saveState(host, *second) != saved) {
      std::fprintf(stderr, "lv2_host: the restored state differs from the saved one\n");
      status = 1;
    }
    delete instance;
    instance = second;
  }
  for (int k = 0; k < cycles; ++k) {
    lilv_instance_activate(instance->instance);
    play(host, *instance, c, seed + 100 + k, nullptr, std::min<int64_t>(c.frames, 30000 + 7000 * k));
    lilv_instance_deactivate(instance->instance);
  }
  lilv_instance_activate(instance->instance);
  Output output;
  play(host, *instance, c, seed, &output, c.frames);
  if (instance->latencyPort >= 0) std::printf("latency %g\n", instance->controls[instance->latencyPort]);
  lilv_instance_deactivate(instance->instance);
  delete instance;
  lilv_node_free(uri);
  lilv_node_free(bundleNode);
  lilv_world_free(host.world);
  if (!output.write(argv[4])) return 2;
  return status;
}
