#include "dsp/delay.h"

#include "dsp/maths.h"
#include "synth/memory.h"
#include "synth/module_set.h"

namespace {

constexpr int32_t kFrames = 256;
constexpr int kLeftTime = 221;
constexpr int kRightTime = 222;
constexpr int kFeedback = 223;

// One channel: the line accumulates the input scaled by the feedback; the read
// position runs one ahead of the write position, each wrapping at the active length.
void delayChannel(float* destination, const float* source, float* line, uint32_t& write, uint32_t& read,
                  uint32_t length, float feedback) {
  uint32_t w = write, r = read;
  for (int32_t n = 0; n < kFrames; ++n) {
    const float x = source[n];
    line[w] = maths::flush((line[w] + x) * feedback);
    const float y = x + line[r];
    if (++w >= length) w = 0;
    if (++r >= length) r = 0;
    destination[n] = y;
  }
  write = w;
  read = r;
}

}  // namespace

DelayState::~DelayState() {
  release(leftLine);
  release(rightLine);
}

void Delay::updateSettings(DelayState& state, int32_t rate) {
  sampleRate = rate;
  const uint32_t length = 4u * static_cast<uint32_t>(rate);
  if (length == state.lineLength) return;
  state.leftWrite = state.rightWrite = 0;
  state.leftRead = state.rightRead = 1;
  if (length > state.lineLength) {
    state.lineLength = length;
    release(state.leftLine);
    release(state.rightLine);
    state.leftLine = static_cast<float*>(allocate(length * sizeof(float)));
    state.rightLine = static_cast<float*>(allocate(length * sizeof(float)));
    fill(state.leftLine, 0, length * sizeof(float));
    fill(state.rightLine, 0, length * sizeof(float));
  }
}

void Delay::run(StereoBuffer destination, StereoBuffer source, DelayState& state) const {
  const ParameterBlock& parameters = owner.parameters;
  const auto rate = static_cast<uint32_t>(sampleRate);
  const uint32_t leftLength = static_cast<uint32_t>(parameters.getInt(kLeftTime)) * rate / 1000u;
  const uint32_t rightLength = static_cast<uint32_t>(parameters.getInt(kRightTime)) * rate / 1000u;
  const float feedback = parameters.getValue(kFeedback);
  delayChannel(destination.left, source.left, state.leftLine, state.leftWrite, state.leftRead, leftLength, feedback);
  delayChannel(destination.right, source.right, state.rightLine, state.rightWrite, state.rightRead, rightLength,
               feedback);
}
