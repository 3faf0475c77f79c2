// songrender's render on several threads. The sequencer's deliveries are worked
// out from the song beforehand (its clock depends only on the frame count), each
// instrument renders a run of 100-frame requests on its own into a buffer of its
// own, with its events applied before the requests they act on, and the requests
// are then mixed in slot order into a mix of +0 and written through the device,
// as the device's own block does. Each instrument's voices, noise and effects are
// its own, so the output is the same bits as the one-thread render.
#pragma once
#include <cstdint>
#include <vector>

class DirectSoundDevice;
class SongPlayer;

namespace parallel_render {

// A note delivered to a slot when the device's frame count was `frame`: it acts
// from the request that starts there.
struct Delivery {
  int64_t frame;
  uint8_t status;
  uint8_t note;
  uint8_t velocity;
};

// The sequencer's deliveries for each slot over the first `totalFrames` frames:
// `passes` passes of the song (0: as the looping flag says, without end when it is on),
// as its thread makes them. Leaves the song rewound.
std::vector<std::vector<Delivery>> schedule(SongPlayer& player, uint64_t passes, uint64_t totalFrames);

// Renders `totalFrames` frames (a multiple of 100) on `threads` threads and
// writes them through the device (started already); stops early when `stop`
// returns true between runs. `progress` is called after each run.
void render(SongPlayer& player, DirectSoundDevice& device, const std::vector<std::vector<Delivery>>& deliveries,
            uint64_t totalFrames, int threads, bool (*stop)(void*), void (*progress)(void*), void* data);

}  // namespace parallel_render
