// The four biquad slots of a voice: low-pass, high-pass, band-pass and notch.
#pragma once
#include <cstdint>

#include "base/stereo_buffer.h"

// Coefficients and direct-form-I history of one slot of one voice.
struct BiquadSection {
  float frequency;  // modulated frequency of the current block, Hz, at least 20
  float bandwidth;  // octaves (low/high-pass) or slope (band-pass, notch)
  float a0;         // 1 + alpha, kept for inspection
  float a1, a2, b0, b1, b2;
  float rightX1, rightX2, rightY1, rightY2;
  float leftX1, leftX2, leftY1, leftY2;
  // The slot kind, band-pass gain and sample rate the coefficients were made for (with
  // frequency and bandwidth, all they depend on); a section never updated has frequency 0.
  int32_t kind;
  float gain;
  int32_t sampleRate;

  // Filters 256 frames of both channels: destination[n] = y + k * destination[n],
  // with k 0 (replace) or 1 (accumulate). source may be destination.
  void processBlock(StereoBuffer destination, StereoBuffer source, float k);
};

enum class FilterKind { lowPass, highPass, bandPass, notch };

// A slot's settings for one block. A modulation select of 0 is none, 1..4 the voice's
// LFO or envelope of that number.
struct VoiceFilterSettings {
  float frequency = 0.0f;  // square root of Hz, 4..100
  float q = 0.0f;          // a larger q is a narrower filter
  float gain = 0.0f;       // dB, band-pass only
  int32_t frequencyLfo = 0;
  int32_t frequencyEnvelope = 0;
  int32_t qLfo = 0;  // low-pass and high-pass only; 0 for the others
  int32_t qEnvelope = 0;
};

// The voice's LFO and envelope outputs of the current block, four of each.
struct FilterModulation {
  const float* lfoOutput;
  const float* envelopeOutput;
};

class VoiceFilter {
 public:
  explicit VoiceFilter(FilterKind kind) : kind(kind) {}

  // Block-rate update of one voice's section from the slot's settings and the voice's
  // current LFO and envelope outputs.
  void computeCoefficients(BiquadSection& section, const VoiceFilterSettings& settings,
                           const FilterModulation& modulation, int32_t sampleRate) const;

  FilterKind kind;
};

// first.processBlock(destination, source, k) then second.processBlock(destination,
// source, k), in one loop: the four recursions overlap. source may be destination.
void processBlockPair(BiquadSection& first, BiquadSection& second, StereoBuffer destination, StereoBuffer source,
                      float k);

// The most voices processVoiceLanes filters side by side.
inline constexpr int kLaneVoices = 4;

// How many voices the processor's lanes filter side by side at most (1: none, one voice
// at a time), at the current lane width.
int laneVoices();

// The blocks of `voiceCount` voices (2..laneVoices()) through their sections side by
// side in the lanes of one vector, each voice's left and right channel a lane:
// sections[v][0..sectionCount) are voice v's enabled sections in slot order, the same
// slots for every voice. Serial: each section filters the block in place. Parallel:
// every section filters the block as it came and their outputs are summed into the
// block. Every lane does the operations of processBlock, so each block and section ends
// as it would one voice at a time.
void processVoiceLanes(BiquadSection* const (*sections)[4], const StereoBuffer* blocks, int voiceCount,
                       int sectionCount, bool parallel);
