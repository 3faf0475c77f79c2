// The four biquad slots of a voice: low-pass, high-pass, band-pass and notch.
#pragma once
#include <cstdint>

#include "audio/stereo_buffer.h"

class ModuleSet;
struct Voice;

// Coefficients and direct-form-I history of one slot of one voice.
struct BiquadSection {
  float frequency;
  float bandwidth;
  float a0;  // 1 + alpha, kept for inspection
  float a1, a2, b0, b1, b2;
  float rightX1, rightX2, rightY1, rightY2;
  float leftX1, leftX2, leftY1, leftY2;

  // destination[n] = y + k * destination[n] for 256 frames; source may be destination.
  void processBlock(StereoBuffer destination, StereoBuffer source, float k);
};

enum class FilterKind { lowPass, highPass, bandPass, notch };

class VoiceFilter {
 public:
  VoiceFilter(ModuleSet& owner, FilterKind kind) : owner(owner), kind(kind) {}

  void computeCoefficients(BiquadSection& section, const Voice& voice, int32_t sampleRate) const;

  ModuleSet& owner;
  FilterKind kind;
};
