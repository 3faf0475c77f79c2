// A small headless CLAP host: loads a .clap, gives it an instrument through its
// state, plays a test case's notes and parameter changes with random buffer sizes
// (1..8192 frames, new for each call), and writes what it rendered.
//
//   clap_host PLUGIN.clap CASE.txt OUT_PREFIX [options]
//     --seed N         buffer sizes (default 1)
//     --rate R         host sample rate (default 44100)
//     --state-trip     save the state, load it into a second instance (the two saved
//                      states must be equal) and render with that one
//     --cycles K       activate, play, deactivate K times before the real render
//     --create-cycles K   create, activate, play, destroy K times first
//     --count-allocations  fail if a process call allocates (not with sanitizers)
// Writes OUT_PREFIX.raw (16-bit) and OUT_PREFIX.f32; prints the reported latency.
// Exit 0 on success, 1 on a failed check, 2 on bad arguments or a plugin that fails.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "case_file.h"
#include "clap/entry.h"
#include "clap/events.h"
#include "clap/ext/latency.h"
#include "clap/ext/params.h"
#include "clap/ext/state.h"
#include "clap/host.h"
#include "clap/plugin-factory.h"
#include "clap/process.h"

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Counts the heap calls made on the processing thread while `counting` is set (the
// plugin's calls reach these through the process's symbol table); the plugin's own
// worker threads may allocate, the audio thread may not.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void __libc_free(void*);
static thread_local bool counting = false;
static std::atomic<long> heapCalls{0};
extern "C" void* malloc(size_t n) {
  if (counting) heapCalls.fetch_add(1);
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) {
  if (counting) heapCalls.fetch_add(1);
  return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, size_t n) {
  if (counting) heapCalls.fetch_add(1);
  return __libc_realloc(p, n);
}
extern "C" void free(void* p) {
  if (counting && p != nullptr) heapCalls.fetch_add(1);
  __libc_free(p);
}
#define HEAP_COUNTING 1
#else
#define HEAP_COUNTING 0
#endif

namespace {

constexpr uint32_t kMaxFrames = 8192;

const void* hostExtension(const clap_host_t*, const char*) { return nullptr; }
void hostNothing(const clap_host_t*) {}
const clap_host_t kHost = {CLAP_VERSION, nullptr, "plugin test host", "songplayer", "", "1", hostExtension,
                           hostNothing, hostNothing, hostNothing};

struct EventList {
  std::vector<clap_event_midi_t> midi;
  std::vector<clap_event_param_value_t> params;
  std::vector<const clap_event_header_t*> order;
  static uint32_t size(const clap_input_events_t* list) {
    return static_cast<uint32_t>(static_cast<EventList*>(list->ctx)->order.size());
  }
  static const clap_event_header_t* get(const clap_input_events_t* list, uint32_t i) {
    return static_cast<EventList*>(list->ctx)->order[i];
  }
};

bool pushNothing(const clap_output_events_t*, const clap_event_header_t*) { return true; }

struct Buffer {
  std::string data;
  std::size_t read = 0;
  static int64_t write(const clap_ostream_t* s, const void* p, uint64_t n) {
    static_cast<Buffer*>(s->ctx)->data.append(static_cast<const char*>(p), n);
    return static_cast<int64_t>(n);
  }
  static int64_t readSome(const clap_istream_t* s, void* p, uint64_t n) {
    Buffer& b = *static_cast<Buffer*>(s->ctx);
    const uint64_t left = b.data.size() - b.read;
    if (n > left) n = left;
    std::memcpy(p, b.data.data() + b.read, n);
    b.read += n;
    return static_cast<int64_t>(n);
  }
};

struct Library {
  const clap_plugin_factory_t* factory = nullptr;
  const clap_plugin_entry_t* entry = nullptr;
  bool open(const char* path) {
#ifdef _WIN32
    HMODULE module = LoadLibraryA(path);
    if (module == nullptr) return false;
    entry = reinterpret_cast<const clap_plugin_entry_t*>(GetProcAddress(module, "clap_entry"));
#else
    void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      std::fprintf(stderr, "%s\n", dlerror());
      return false;
    }
    entry = static_cast<const clap_plugin_entry_t*>(dlsym(module, "clap_entry"));
#endif
    if (entry == nullptr || !entry->init(path)) return false;
    factory = static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
    return factory != nullptr && factory->get_plugin_count(factory) == 1;
  }
  const clap_plugin_t* create() const {
    const clap_plugin_descriptor_t* d = factory->get_plugin_descriptor(factory, 0);
    const clap_plugin_t* plugin = factory->create_plugin(factory, &kHost, d->id);
    if (plugin != nullptr && !plugin->init(plugin)) {
      plugin->destroy(plugin);
      return nullptr;
    }
    return plugin;
  }
};

// The instrument's bytes as the plugin's state: only its text state, no parameters.
std::string stateWithBytes(const std::string& bytes) {
  std::string s = "__dpf_state_begin__";
  s += '\0';
  s += "instrument";
  s += '\0';
  s += bytes;
  s += '\0';
  s += "__dpf_state_end__";
  s += '\0';
  s += '\xfe';
  s += '\0';
  return s;
}

bool loadState(const clap_plugin_t* plugin, const std::string& state) {
  auto* ext = static_cast<const clap_plugin_state_t*>(plugin->get_extension(plugin, CLAP_EXT_STATE));
  Buffer b{state, 0};
  clap_istream_t in{&b, Buffer::readSome};
  return ext != nullptr && ext->load(plugin, &in);
}

std::string saveState(const clap_plugin_t* plugin) {
  auto* ext = static_cast<const clap_plugin_state_t*>(plugin->get_extension(plugin, CLAP_EXT_STATE));
  Buffer b;
  clap_ostream_t out{&b, Buffer::write};
  if (ext == nullptr || !ext->save(plugin, &out)) return {};
  return b.data;
}

// Plays the case through an activated plugin; returns false if a process call failed.
bool play(const clap_plugin_t* plugin, const TestCase& c, uint64_t seed, Output* output, int64_t frames) {
  SizeRandom sizes(seed);
  std::vector<float> left(kMaxFrames), right(kMaxFrames);
  float* channels[2] = {left.data(), right.data()};
  clap_audio_buffer_t audio{channels, nullptr, 2, 0, 0};
  EventList list;
  list.midi.reserve(c.events.size());
  list.params.reserve(c.events.size());
  list.order.reserve(c.events.size());
  clap_input_events_t in{&list, EventList::size, EventList::get};
  clap_output_events_t out{nullptr, pushNothing};
  std::size_t next = 0;
  for (int64_t position = 0; position < frames;) {
    const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(sizes.next(1, kMaxFrames), frames - position));
    list.midi.clear();
    list.params.clear();
    list.order.clear();
    for (; next < c.events.size() && c.events[next].frame < position + n; ++next) {
      const CaseEvent& e = c.events[next];
      const uint32_t time = static_cast<uint32_t>(e.frame < position ? 0 : e.frame - position);
      if (e.kind == 'p') {
        clap_event_param_value_t p{};
        p.header = {sizeof p, time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
        p.param_id = static_cast<clap_id>(e.index);
        p.note_id = -1;
        p.port_index = -1;
        p.channel = -1;
        p.key = -1;
        p.value = e.value;
        list.params.push_back(p);
      } else {
        clap_event_midi_t m{};
        m.header = {sizeof m, time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_MIDI, 0};
        m.port_index = 0;
        const int channel = static_cast<int>(e.frame % 16);  // every channel plays
        m.data[0] = static_cast<uint8_t>((e.kind == 'n' ? 0x90 : 0x80) | channel);
        m.data[1] = static_cast<uint8_t>(e.index);
        m.data[2] = static_cast<uint8_t>(e.kind == 'n' ? e.velocity : 64);
        list.midi.push_back(m);
      }
    }
    for (auto& p : list.params) list.order.push_back(&p.header);
    for (auto& m : list.midi) list.order.push_back(&m.header);
    // Sorted by time, parameters first at equal times.
    std::stable_sort(list.order.begin(), list.order.end(),
                     [](const clap_event_header_t* a, const clap_event_header_t* b) { return a->time < b->time; });
    clap_process_t process{};
    process.steady_time = position;
    process.frames_count = n;
    process.audio_outputs = &audio;
    process.audio_outputs_count = 1;
    process.in_events = &in;
    process.out_events = &out;
#if HEAP_COUNTING
    counting = true;
#endif
    const clap_process_status status = plugin->process(plugin, &process);
#if HEAP_COUNTING
    counting = false;
#endif
    if (status == CLAP_PROCESS_ERROR) return false;
    if (output != nullptr) output->add(left.data(), right.data(), n);
    position += n;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: clap_host PLUGIN.clap CASE.txt OUT_PREFIX [options]\n");
    return 2;
  }
  uint64_t seed = 1;
  double rate = 44100.0;
  bool stateTrip = false, countAllocations = false;
  int cycles = 0, createCycles = 0;
  for (int i = 4; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seed" && i + 1 < argc) seed = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--rate" && i + 1 < argc) rate = std::atof(argv[++i]);
    else if (a == "--state-trip") stateTrip = true;
    else if (a == "--cycles" && i + 1 < argc) cycles = std::atoi(argv[++i]);
    else if (a == "--create-cycles" && i + 1 < argc) createCycles = std::atoi(argv[++i]);
    else if (a == "--count-allocations") countAllocations = true;
    else {
      std::fprintf(stderr, "clap_host: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  TestCase c;
  if (!readCase(argv[2], c)) {
    std::fprintf(stderr, "clap_host: cannot read case %s\n", argv[2]);
    return 2;
  }
  Library library;
  if (!library.open(argv[1])) {
    std::fprintf(stderr, "clap_host: cannot load %s\n", argv[1]);
    return 2;
  }

  for (int k = 0; k < createCycles; ++k) {
    const clap_plugin_t* p = library.create();
    if (p == nullptr) return 2;
    if (k % 2 == 0 && p->activate(p, rate, 1, kMaxFrames)) {
      p->start_processing(p);
      play(p, c, seed + k, nullptr, std::min<int64_t>(c.frames, 20000));
      p->stop_processing(p);
      p->deactivate(p);
    }
    p->destroy(p);
  }

  const clap_plugin_t* plugin = library.create();
  if (plugin == nullptr || !loadState(plugin, stateWithBytes(c.bytes))) {
    std::fprintf(stderr, "clap_host: the plugin did not take the instrument\n");
    return 2;
  }
  int status = 0;
  if (stateTrip) {
    const std::string saved = saveState(plugin);
    const clap_plugin_t* second = library.create();
    if (second == nullptr || saved.empty() || !loadState(second, saved)) return 2;
    const std::string again = saveState(second);
    if (again != saved) {
      std::fprintf(stderr, "clap_host: the reloaded state differs from the saved one\n");
      status = 1;
    }
    plugin->destroy(plugin);
    plugin = second;
  }
  for (int k = 0; k < cycles; ++k) {
    if (!plugin->activate(plugin, rate, 1, kMaxFrames)) return 2;
    plugin->start_processing(plugin);
    play(plugin, c, seed + 100 + k, nullptr, std::min<int64_t>(c.frames, 30000 + 7000 * k));
    plugin->stop_processing(plugin);
    plugin->deactivate(plugin);
  }
  if (!plugin->activate(plugin, rate, 1, kMaxFrames)) {
    std::fprintf(stderr, "clap_host: activate failed\n");
    return 2;
  }
  plugin->start_processing(plugin);
  auto* latency = static_cast<const clap_plugin_latency_t*>(plugin->get_extension(plugin, CLAP_EXT_LATENCY));
  std::printf("latency %u\n", latency != nullptr ? latency->get(plugin) : 0u);
  Output output;
  output.pcm.reserve(2 * static_cast<std::size_t>(c.frames));
  output.floats.reserve(2 * static_cast<std::size_t>(c.frames));
#if HEAP_COUNTING
  heapCalls.store(0);
#endif
  // On a thread of its own, as a host's audio thread is (on Windows such a thread
  // starts with the x87 unit at 53 bits).
  bool played = false;
  std::thread audio([&] { played = play(plugin, c, seed, &output, c.frames); });
  audio.join();
  if (!played) {
    std::fprintf(stderr, "clap_host: process failed\n");
    return 2;
  }
#if HEAP_COUNTING
  std::printf("heap calls while processing: %ld\n", heapCalls.load());
  if (countAllocations && heapCalls.load() != 0) status = 1;
#else
  if (countAllocations) std::printf("heap calls while processing: not counted in this build\n");
#endif
  plugin->stop_processing(plugin);
  plugin->deactivate(plugin);
  plugin->destroy(plugin);
  library.entry->deinit();
  if (!output.write(argv[3])) {
    std::fprintf(stderr, "clap_host: cannot write %s\n", argv[3]);
    return 2;
  }
  return status;
}
