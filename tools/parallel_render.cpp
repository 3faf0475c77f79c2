#include "parallel_render.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/song_player.h"
#include "audio/direct_sound_device.h"
#include "song/decoded_song.h"
#include "song/sequencer_schedule.h"
#include "synth/instrument.h"

namespace parallel_render {

namespace {

constexpr int kSlots = SongPlayer::kInstrumentCount;
constexpr int kRequestFrames = DirectSoundDevice::kBlockFrames;
// Requests per run: the threads meet once a run (about 0.58 s of song), and each of
// the two sets of buffers takes 16 x 2 x 25,600 floats (3.3 MB).
constexpr int kRunRequests = 256;

// The threads' meeting point, reusable run after run. (A mutex and a condition
// variable: libstdc++'s std::barrier waits for ever under MinGW's threads.)
class Meeting {
 public:
  explicit Meeting(int count) : count_(count) {}
  void arriveAndWait() {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t generation = generation_;
    if (++arrived_ == count_) {
      arrived_ = 0;
      ++generation_;
      changed_.notify_all();
      return;
    }
    changed_.wait(lock, [&] { return generation_ != generation; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  const int count_;
  int arrived_ = 0;
  uint64_t generation_ = 0;
};

struct Shared {
  Instrument* instruments[kSlots] = {};
  const std::vector<std::vector<Delivery>>* deliveries = nullptr;
  std::size_t cursor[kSlots] = {};
  // Two sets of run buffers: the threads render a run into one set while the
  // previous run, in the other, is mixed and written.
  std::vector<float> left[2][kSlots];
  std::vector<float> right[2][kSlots];
  int buffers = 0;  // the set the current run renders into
  double seconds[kSlots] = {};  // each slot's render time in the last run
  int order[kSlots] = {};       // slots taken heaviest first
  std::atomic<int> next{0};
  int64_t runStart = 0;  // first request of the run
  int runRequests = 0;
  bool finished = false;
};

// One slot's requests of the run, each with the deliveries due at its start applied
// first, into the slot's buffer of +0.
void renderSlot(Shared& shared, int slot) {
  Instrument* instrument = shared.instruments[slot];
  const std::vector<Delivery>& list = (*shared.deliveries)[slot];
  std::size_t& cursor = shared.cursor[slot];
  float* left = shared.left[shared.buffers][slot].data();
  float* right = shared.right[shared.buffers][slot].data();
  std::fill_n(left, shared.runRequests * kRequestFrames, 0.0f);
  std::fill_n(right, shared.runRequests * kRequestFrames, 0.0f);
  for (int k = 0; k < shared.runRequests; ++k) {
    const int64_t start = (shared.runStart + k) * kRequestFrames;
    for (; cursor < list.size() && list[cursor].frame <= start; ++cursor) {
      const Delivery& delivery = list[cursor];
      if (delivery.status == kStatusNoteOn)
        instrument->noteOn(delivery.note, delivery.velocity);
      else
        instrument->noteOff(delivery.note);
    }
    instrument->render({left + k * kRequestFrames, right + k * kRequestFrames});
  }
}

void work(Shared& shared) {
  for (;;) {
    const int taken = shared.next.fetch_add(1);
    if (taken >= kSlots) return;
    const int slot = shared.order[taken];
    if (shared.instruments[slot] == nullptr) continue;
    const auto start = std::chrono::steady_clock::now();
    renderSlot(shared, slot);
    shared.seconds[slot] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
}

// Mixes a rendered run's requests into the device's mix (+0, then each slot's request
// in slot order) and writes them through the device, as its own block does.
void mixRun(const Shared& shared, DirectSoundDevice& device, int buffers, int runRequests) {
  for (int k = 0; k < runRequests; ++k) {
    std::fill_n(device.mixBlock.left, kRequestFrames, 0.0f);
    std::fill_n(device.mixBlock.right, kRequestFrames, 0.0f);
    for (int slot = 0; slot < kSlots; ++slot) {
      if (shared.instruments[slot] == nullptr) continue;
      const float* left = shared.left[buffers][slot].data() + k * kRequestFrames;
      const float* right = shared.right[buffers][slot].data() + k * kRequestFrames;
      for (int i = 0; i < kRequestFrames; ++i) device.mixBlock.left[i] += left[i];
      for (int i = 0; i < kRequestFrames; ++i) device.mixBlock.right[i] += right[i];
    }
    device.outputMix();
  }
}

}  // namespace

std::vector<std::vector<Delivery>> schedule(SongPlayer& player, uint64_t passes, uint64_t totalFrames) {
  std::vector<std::vector<Delivery>> deliveries(kSlots);
  player.restartSong();
  SequencerSchedule schedule(player, passes);
  // Only what is delivered before the end acts on a rendered request.
  SequencerSchedule::Delivery d;
  while (schedule.next(static_cast<int64_t>(totalFrames) - 1, d)) {
    if (d.event.status == kStatusNoteOn || d.event.status == kStatusNoteOff)
      deliveries[d.slot].push_back({d.frame, d.event.status, d.event.note, d.event.velocity});
  }
  player.restartSong();
  return deliveries;
}

void render(SongPlayer& player, DirectSoundDevice& device, const std::vector<std::vector<Delivery>>& deliveries,
            uint64_t totalFrames, int threads, bool (*stop)(void*), void (*progress)(void*), void* data) {
  Shared shared;
  shared.deliveries = &deliveries;
  for (int slot = 0; slot < kSlots; ++slot) {
    shared.instruments[slot] = player.instruments[slot];
    shared.order[slot] = slot;
    if (shared.instruments[slot] == nullptr) continue;
    for (int set = 0; set < 2; ++set) {
      shared.left[set][slot].resize(kRunRequests * kRequestFrames);
      shared.right[set][slot].resize(kRunRequests * kRequestFrames);
    }
  }
  Meeting start(threads);
  Meeting done(threads);
  std::vector<std::thread> workers;
  for (int t = 1; t < threads; ++t) {
    workers.emplace_back([&] {
      for (;;) {
        start.arriveAndWait();
        if (shared.finished) return;
        work(shared);
        done.arriveAndWait();
      }
    });
  }

  // Each run is mixed and written by this thread while the threads render the next
  // one (this thread joins them afterwards), so that the mixing is not a pause of all.
  const int64_t requests = static_cast<int64_t>(totalFrames) / kRequestFrames;
  int pendingRequests = 0;  // requests of the rendered run not yet mixed
  for (int64_t first = 0;; first += kRunRequests) {
    const bool more = first < requests && !stop(data);
    const int pendingBuffers = shared.buffers;
    if (more) {
      shared.runStart = first;
      shared.runRequests = static_cast<int>(std::min<int64_t>(kRunRequests, requests - first));
      shared.buffers = 1 - pendingBuffers;
      // The slowest slots first, so that no thread is left with a heavy one at the end.
      std::stable_sort(shared.order, shared.order + kSlots,
                       [&](int a, int b) { return shared.seconds[a] > shared.seconds[b]; });
      shared.next = 0;
      start.arriveAndWait();
    }
    if (pendingRequests > 0) {
      mixRun(shared, device, pendingBuffers, pendingRequests);
      progress(data);
    }
    if (!more) break;
    work(shared);
    done.arriveAndWait();
    pendingRequests = shared.runRequests;
  }
  shared.finished = true;
  start.arriveAndWait();
  for (std::thread& worker : workers) worker.join();
}

}  // namespace parallel_render
