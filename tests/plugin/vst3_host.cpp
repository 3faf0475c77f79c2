// A small headless VST3 host on the plugin framework's own VST3 interface headers:
// loads the module, creates the processor, gives it an instrument through its
// state, plays a test case's notes with random buffer sizes (1..8192 frames) and
// writes what it rendered.
//
//   vst3_host MODULE.so CASE.txt OUT_PREFIX [--seed N]
// Exit 0 on success, 2 on bad arguments or a failing plugin.
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "case_file.h"
#include "travesty/audio_processor.h"
#include "travesty/bstream.h"
#include "travesty/component.h"
#include "travesty/events.h"
#include "travesty/factory.h"

namespace {

// Upper bound on a block's size: it sizes the two channel buffers, is passed to the plugin as its
// largest block in setup_processing, and is the top of the range each random block length is drawn
// from.
constexpr uint32_t kMaxFrames = 8192;

// The query_interface of both host objects: it refuses every interface and clears the out pointer,
// so the plugin can only use the table it was handed.
v3_result V3_API noInterface(void*, const v3_tuid, void** obj) {
  *obj = nullptr;
  return V3_NO_INTERFACE;
}
// Serves as both ref and unref: the host objects live on main's stack for the whole run, so no
// count is kept and a release by the plugin frees nothing.
uint32_t V3_API one(void*) { return 1; }

// An event list object: its first member points at its table of functions.
struct EventList {
  // The unknown functions first, then the event-list functions; v3_cpp_obj reads an object through
  // its first pointer, so this layout must match what the plugin expects.
  struct Table {
    v3_funknown unknown;
    v3_event_list list;
  };
  // Must stay the first member, because the plugin treats a pointer to the EventList as a pointer
  // to this table pointer.
  const Table* table;
  // Holds only the current block's events; main clears and refills it before each process call.
  std::vector<v3_event> events;

  static uint32_t V3_API count(void* self) {
    return static_cast<uint32_t>(static_cast<EventList*>(self)->events.size());
  }
  // An index outside the list returns V3_INVALID_ARG and leaves e untouched.
  static v3_result V3_API get(void* self, int32_t i, v3_event* e) {
    auto* list = static_cast<EventList*>(self);
    if (i < 0 || i >= static_cast<int32_t>(list->events.size())) return V3_INVALID_ARG;
    *e = list->events[i];
    return V3_OK;
  }
  // The plugin only reads input events, so adding one is refused.
  static v3_result V3_API add(void*, v3_event*) { return V3_NOT_IMPLEMENTED; }
};
const EventList::Table kEventListTable = {{noInterface, one, one}, {EventList::count, EventList::get, EventList::add}};

// A stream over a string, for the state.
struct Stream {
  struct Table {
    v3_funknown unknown;
    v3_bstream stream;
  };
  // Must stay the first member, for the same reason as in EventList.
  const Table* table;
  std::string data;
  // Read offset into data; write ignores it and always appends at the end.
  std::size_t position = 0;

  static v3_result V3_API read(void* self, void* buffer, int32_t bytes, int32_t* done) {
    auto* s = static_cast<Stream*>(self);
    // Copies at most what remains after position, so at the end it copies nothing and still
    // returns V3_OK with done set to 0. Position never passes data.size() because seek clamps it.
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(bytes), s->data.size() - s->position);
    std::memcpy(buffer, s->data.data() + s->position, n);
    s->position += n;
    if (done != nullptr) *done = static_cast<int32_t>(n);
    return V3_OK;
  }
  static v3_result V3_API write(void* self, void* buffer, int32_t bytes, int32_t* done) {
    static_cast<Stream*>(self)->data.append(static_cast<const char*>(buffer), bytes);
    if (done != nullptr) *done = bytes;
    return V3_OK;
  }
  static v3_result V3_API seek(void* self, int64_t pos, int32_t, int64_t* result) {
    auto* s = static_cast<Stream*>(self);
    // The mode is ignored, so every seek counts from the start; a negative pos becomes a huge
    // size_t and clamps to the end.
    s->position = std::min<std::size_t>(static_cast<std::size_t>(pos), s->data.size());
    if (result != nullptr) *result = static_cast<int64_t>(s->position);
    return V3_OK;
  }
  static v3_result V3_API tell(void* self, int64_t* pos) {
    *pos = static_cast<int64_t>(static_cast<Stream*>(self)->position);
    return V3_OK;
  }
};
const Stream::Table kStreamTable = {{noInterface, one, one}, {Stream::read, Stream::write, Stream::seek, Stream::tell}};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: vst3_host MODULE.so CASE.txt OUT_PREFIX [--seed N]\n");
    return 2;
  }
  uint64_t seed = 1;
  // Only "--seed" followed by a value is read; any other extra argument is skipped, and a
  // non-numeric value gives seed 0.
  for (int i = 4; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) seed = std::strtoull(argv[++i], nullptr, 10);
  }
  TestCase c;
  if (!readCase(argv[2], c)) {
    std::fprintf(stderr, "vst3_host: cannot read case %s\n", argv[2]);
    return 2;
  }
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "vst3_host: %s\n", dlerror());
    return 2;
  }
  using Entry = bool (*)(void*);
  using Factory = void* (*)();
  auto entry = reinterpret_cast<Entry>(dlsym(module, "ModuleEntry"));
  auto getFactory = reinterpret_cast<Factory>(dlsym(module, "GetPluginFactory"));
  // Short-circuit order: entry is called only once both symbols are found, and it returning false
  // also fails.
  if (entry == nullptr || getFactory == nullptr || !entry(module)) {
    std::fprintf(stderr, "vst3_host: no VST3 entry points\n");
    return 2;
  }
  auto** factory = static_cast<v3_plugin_factory**>(getFactory());
  v3_plugin_factory* f = v3_cpp_obj(factory);
  int32_t processorClass = -1;
  v3_class_info info{};
  // Takes the first class whose category is "Audio Module Class"; info keeps that class's data for
  // the print and for create_instance. With none, the host exits 2 without a message.
  for (int32_t i = 0; i < f->num_classes(factory); ++i) {
    f->get_class_info(factory, i, &info);
    if (std::strcmp(info.category, "Audio Module Class") == 0) {
      processorClass = i;
      break;
    }
  }
  if (processorClass < 0) return 2;
  std::printf("class: %s (%s)\n", info.name, info.category);
  v3_component** component = nullptr;
  if (f->create_instance(factory, info.class_id, v3_component_iid, reinterpret_cast<void**>(&component)) != V3_OK ||
      component == nullptr)
    return 2;
  if (v3_cpp_obj_initialize(component, nullptr) != V3_OK) return 2;
  v3_audio_processor** processor = nullptr;
  if (v3_cpp_obj_query_interface(component, v3_audio_processor_iid, &processor) != V3_OK || processor == nullptr)
    return 2;

  // The instrument's bytes as the plugin's state: only its text state.
  Stream state{&kStreamTable, {}, 0};
  // Layout: begin marker, the key "instrument", the case's byte text and end marker, each followed
  // by a NUL, then one last byte. It is set before processing is set up.
  state.data = "__dpf_state_begin__";
  state.data += '\0';
  state.data += "instrument";
  state.data += '\0';
  state.data += c.bytes;
  state.data += '\0';
  state.data += "__dpf_state_end__";
  state.data += '\0';
  state.data += '\xfe';
  // An object is a pointer to its table of functions: the struct's first member.
  if (v3_cpp_obj(component)->set_state(component, reinterpret_cast<v3_bstream**>(&state)) != V3_OK) {
    std::fprintf(stderr, "vst3_host: the plugin did not take the instrument\n");
    return 2;
  }

  // One stereo output bus and no audio inputs.
  v3_speaker_arrangement stereo = V3_SPEAKER_L | V3_SPEAKER_R;
  v3_cpp_obj(processor)->set_bus_arrangements(processor, nullptr, 0, &stereo, 1);
  v3_process_setup setup{V3_REALTIME, V3_SAMPLE_32, static_cast<int32_t>(kMaxFrames), 44100.0};
  if (v3_cpp_obj(processor)->setup_processing(processor, &setup) != V3_OK) return 2;
  v3_cpp_obj(component)->activate_bus(component, V3_AUDIO, V3_OUTPUT, 0, true);
  v3_cpp_obj(component)->activate_bus(component, V3_EVENT, V3_INPUT, 0, true);
  // Calls run in this order: arrangement, setup, bus activation, set_active, then set_processing,
  // all before the first process call.
  if (v3_cpp_obj(component)->set_active(component, true) != V3_OK) return 2;
  v3_cpp_obj(processor)->set_processing(processor, true);
  std::printf("latency %u\n", v3_cpp_obj(processor)->get_latency_samples(processor));

  std::vector<float> left(kMaxFrames), right(kMaxFrames);
  float* channels[2] = {left.data(), right.data()};
  v3_audio_bus_buffers outputs{};
  outputs.num_channels = 2;
  outputs.channel_buffers_32 = channels;
  EventList list{&kEventListTable, {}};
  Output output;
  SizeRandom sizes(seed);
  std::size_t next = 0;
  for (int64_t position = 0; position < c.frames;) {
    // Each block is 1..kMaxFrames frames, cut short at the case's end.
    const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(sizes.next(1, kMaxFrames), c.frames - position));
    list.events.clear();
    // Takes events in order while their frame lies before this block's end, so the case's events
    // must be sorted by frame.
    for (; next < c.events.size() && c.events[next].frame < position + n; ++next) {
      const CaseEvent& e = c.events[next];
      // Events of kind 'p' are not sent through this host; any kind other than 'n' becomes a
      // note-off.
      if (e.kind == 'p') continue;
      v3_event event{};
      // An event that lies before the block is clamped to offset 0.
      event.sample_offset = static_cast<int32_t>(e.frame < position ? 0 : e.frame - position);
      if (e.kind == 'n') {
        event.type = V3_EVENT_NOTE_ON;
        // The channel comes from the frame modulo 16, always 0..15.
        event.note_on.channel = static_cast<int16_t>(e.frame % 16);
        event.note_on.pitch = static_cast<int16_t>(e.index);
        // The framework takes velocity x 127 truncated: the middle of the step.
        event.note_on.velocity = (static_cast<float>(e.velocity) + 0.5f) / 127.0f;
        event.note_on.note_id = -1;
      } else {
        event.type = V3_EVENT_NOTE_OFF;
        event.note_off.channel = static_cast<int16_t>(e.frame % 16);
        event.note_off.pitch = static_cast<int16_t>(e.index);
        event.note_off.velocity = 0.5f;
        event.note_off.note_id = -1;
      }
      list.events.push_back(event);
    }
    // Rebuilt each block with one output bus and the event list; no inputs, parameter changes or
    // context.
    v3_process_data data{};
    data.process_mode = V3_REALTIME;
    data.symbolic_sample_size = V3_SAMPLE_32;
    data.nframes = static_cast<int32_t>(n);
    data.num_output_buses = 1;
    data.outputs = &outputs;
    data.input_events = reinterpret_cast<v3_event_list**>(&list);
    if (v3_cpp_obj(processor)->process(processor, &data) != V3_OK) {
      std::fprintf(stderr, "vst3_host: process failed\n");
      return 2;
    }
    // Keeps the n frames just rendered before the buffers are reused by the next block.
    output.add(left.data(), right.data(), n);
    position += n;
  }
  // Teardown reverses the set-up, and the rendered audio is written only after it; a failed write
  // still exits 2.
  v3_cpp_obj(processor)->set_processing(processor, false);
  v3_cpp_obj(component)->set_active(component, false);
  v3_cpp_obj_unref(processor);
  v3_cpp_obj_terminate(component);
  v3_cpp_obj_unref(component);
  if (!output.write(argv[3])) return 2;
  return 0;
}
