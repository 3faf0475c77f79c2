#include "dsp/reverb.h"

#include <cstring>

#include "base/lanes.h"
#include "base/memory.h"

namespace {

constexpr int32_t kFrames = 256;

using namespace reverb_tuning;

}  // namespace

ReverbState::ReverbState() : lines(static_cast<float*>(allocatePages(kLineLength * sizeof(float)))) {}

ReverbState::~ReverbState() { releasePages(lines, kLineLength * sizeof(float)); }

void Reverb::updateSettings(ReverbState& state, const ReverbSettings& settings) {
  roomFeedback = settings.roomSize * 0.28f + 0.7f;
  damp1 = settings.damping * 0.4f;
  damp2 = 1.0f - damp1;
  const float wet = settings.wetLevel * 3.0f;
  dry = settings.dryLevel * 2.0f;
  const float width = settings.width;
  wet1 = (wet * (width + 1.0f)) / 2.0f;
  wet2 = (wet * (1.0f - width)) / 2.0f;
  inputGain = 0.015f;

  float* line = state.lines;
  for (int32_t k = 0; k < kCombCount; ++k) {
    for (int32_t channel = 0; channel < 2; ++channel) {
      ReverbComb& comb = combs[channel * kCombCount + k];
      comb.line = line;
      comb.length = kCombLengths[k] + channel * kStereoSpread;
      line += comb.length;
    }
  }
  for (int32_t k = 0; k < kAllpassCount; ++k) {
    for (int32_t channel = 0; channel < 2; ++channel) {
      ReverbAllpass& allpass = allpasses[channel * kAllpassCount + k];
      allpass.line = line;
      allpass.length = kAllpassLengths[k] + channel * kStereoSpread;
      line += allpass.length;
    }
  }
}

namespace {

constexpr int32_t kCombTotal = 2 * kCombCount;

// The combs' frames, rows[c][n] being frame n of comb c: W frames at a time (W the
// lane count), first with the frames in the lanes (outputs, their sums, times damp2),
// then, turned by a transpose, with W combs in the lanes for the lowpass recursion
// store = flush(output * damp2 + store * damp1), and turned back for the writes
// input + store * feedback. The outputs of each channel's combs are summed in the
// order 0..7 into sums[0] (left) and sums[1] (right), each sum starting from 0.
template <typename L>
[[gnu::always_inline]] inline void combFrames(float* const* rows, const float* input, float* stores, float feedback,
                                              float damp1, float damp2, float (*sums)[kFrames]) {
  constexpr int32_t kWidth = L::kWidth;
  constexpr int32_t kGroups = kCombTotal / kWidth;
  L store[kGroups];  // combs kWidth g .. kWidth g + kWidth - 1
  for (int32_t g = 0; g < kGroups; ++g) store[g] = L::load(stores + kWidth * g);
  const L vDamp1 = L::broadcast(damp1);
  const L vDamp2 = L::broadcast(damp2);
  const L vFeedback = L::broadcast(feedback);
  for (int32_t n = 0; n < kFrames; n += kWidth) {
    const L in = L::load(input + n);
    L sum[2] = {L::broadcast(0.0f), L::broadcast(0.0f)};
    for (int32_t g = 0; g < kGroups; ++g) {
      float* const* row = rows + kWidth * g;
      L& channelSum = sum[kWidth * g / kCombCount];
      L r[kWidth];
      for (int32_t j = 0; j < kWidth; ++j) {
        r[j] = L::load(row[j] + n).flushed();  // the comb's output
        channelSum = channelSum + r[j];
        r[j] = r[j] * vDamp2;
      }
      L::transpose(r);
      for (int32_t j = 0; j < kWidth; ++j) {
        store[g] = (r[j] + store[g] * vDamp1).flushed();
        r[j] = store[g];
      }
      L::transpose(r);
      for (int32_t j = 0; j < kWidth; ++j) (in + r[j] * vFeedback).store(row[j] + n);
    }
    sum[0].store(sums[0] + n);
    sum[1].store(sums[1] + n);
  }
  for (int32_t g = 0; g < kGroups; ++g) store[g].store(stores + kWidth * g);
}

// One allpass over the block, in place. Its line is at least 225 frames long, so a
// run of up to eight consecutive frames never reads what one of them writes: between
// wrap points the frames go W at a time, each lane doing the scalar allpass's
// operations.
template <typename L>
[[gnu::always_inline]] inline void allpassFrames(ReverbAllpass& allpass, float* data, float feedback) {
  constexpr int32_t kWidth = L::kWidth;
  const L vFeedback = L::broadcast(feedback);
  int32_t n = 0;
  while (n < kFrames) {
    int32_t end = n + (allpass.length - allpass.position);
    if (end > kFrames) end = kFrames;
    float* line = allpass.line + allpass.position;
    float* segment = data + n;
    const int32_t count = end - n;
    int32_t i = 0;
    for (; i + kWidth <= count; i += kWidth) {
      const L input = L::load(segment + i);
      const L delayed = L::load(line + i).flushed();
      (input + delayed * vFeedback).store(line + i);
      (delayed - input).store(segment + i);
    }
    for (; i < count; ++i) {
      const float delayed = maths::flush(line[i]);
      line[i] = segment[i] + delayed * feedback;
      segment[i] = delayed - segment[i];
    }
    allpass.position += end - n;
    if (allpass.position >= allpass.length) allpass.position = 0;
    n = end;
  }
}

// What a block works on besides the module: each comb's frames (rows[c][n] is frame n
// of comb c) and filter store, the tanks' input and the two channels' outputs.
struct Block {
  float* rows[kCombTotal];
  alignas(32) float stores[kCombTotal];
  alignas(32) float input[kFrames];
  alignas(32) float outputs[2][kFrames];  // left, right
};

// The block, W frames at a time wherever frames are independent. Each frame still
// sums its combs in the order 0..7 and runs its allpasses in the order 0..3, so the
// result is the same as running all filters frame by frame.
template <typename L>
[[gnu::always_inline]] inline void processBlock(Reverb& reverb, StereoBuffer mix, Block& block) {
  constexpr int32_t kWidth = L::kWidth;
  const L gain = L::broadcast(reverb.inputGain);
  for (int32_t n = 0; n < kFrames; n += kWidth) {
    ((L::load(mix.right + n) + L::load(mix.left + n)) * gain).store(block.input + n);
  }
  combFrames<L>(block.rows, block.input, block.stores, reverb.roomFeedback, reverb.damp1, reverb.damp2,
                block.outputs);
  float* outLeft = block.outputs[0];
  float* outRight = block.outputs[1];
  for (int32_t k = 0; k < kAllpassCount; ++k) {
    allpassFrames<L>(reverb.allpasses[k], outLeft, reverb.allpassFeedback);
    allpassFrames<L>(reverb.allpasses[kAllpassCount + k], outRight, reverb.allpassFeedback);
  }
  const L dry = L::broadcast(reverb.dry), wet1 = L::broadcast(reverb.wet1), wet2 = L::broadcast(reverb.wet2);
  for (int32_t n = 0; n < kFrames; n += kWidth) {
    const L inLeft = L::load(mix.left + n), inRight = L::load(mix.right + n);
    const L left = L::load(outLeft + n), right = L::load(outRight + n);
    ((dry * inLeft + wet2 * right) + wet1 * left).store(mix.left + n);
    ((dry * inRight + wet2 * left) + wet1 * right).store(mix.right + n);
  }
}

void processBlockPlain(Reverb& reverb, StereoBuffer mix, Block& block) {
  processBlock<lanes::Float4>(reverb, mix, block);
}

// Eight lanes where the processor has them.
#if LANES_WIDE
__attribute__((target("avx2"))) void processBlockWide(Reverb& reverb, StereoBuffer mix, Block& block) {
  processBlock<lanes::Float8>(reverb, mix, block);
}
#endif

}  // namespace

// A comb's line is longer than a block, so the block's 256 frames of a comb are 256
// distinct entries of its line, each read once before it is written once. Where the
// comb's position wraps within the block, its frames are a scratch window copied from
// the line and back.
void Reverb::run(StereoBuffer mix) {
  Block block;
  alignas(32) float windows[kCombTotal][kFrames];
  int32_t firstRun[kCombTotal];  // frames before the comb's position wraps
  for (int32_t c = 0; c < kCombTotal; ++c) {
    const ReverbComb& comb = combs[c];
    firstRun[c] = comb.length - comb.position < kFrames ? comb.length - comb.position : kFrames;
    if (firstRun[c] == kFrames) {
      block.rows[c] = comb.line + comb.position;
    } else {
      block.rows[c] = windows[c];
      copy(windows[c], comb.line + comb.position, firstRun[c] * sizeof(float));
      copy(windows[c] + firstRun[c], comb.line, (kFrames - firstRun[c]) * sizeof(float));
    }
    block.stores[c] = comb.filterStore;
  }

#if LANES_WIDE
  if (lanes::width() >= lanes::kWide) {
    processBlockWide(*this, mix, block);
  } else {
    processBlockPlain(*this, mix, block);
  }
#else
  processBlockPlain(*this, mix, block);
#endif

  for (int32_t c = 0; c < kCombTotal; ++c) {
    ReverbComb& comb = combs[c];
    comb.filterStore = block.stores[c];
    if (firstRun[c] < kFrames) {
      copy(comb.line + comb.position, windows[c], firstRun[c] * sizeof(float));
      copy(comb.line, windows[c] + firstRun[c], (kFrames - firstRun[c]) * sizeof(float));
    }
    comb.position = (comb.position + kFrames) % comb.length;
  }
}
