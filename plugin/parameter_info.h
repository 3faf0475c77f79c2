// How the plugin shows the instrument's 259 parameters to a host: names, units,
// groups, and the mapping between a host value and the preset byte the parameter
// holds. A parameter always holds a preset byte (position = byte x 0.01), so
// whatever a host sets is a setting the preset table can store.
#pragma once
#include <cstdint>
#include <string>

namespace plugin {

inline constexpr int kParameterCount = 259;
inline constexpr int kGridTop = 100;  // bytes above 100 read as 100: the grid a host moves on

// How a host sees a parameter.
enum class Kind : uint8_t {
  value,    // the mapped value, min..max; a host value snaps to the nearest byte
  integer,  // the integer the instrument reads (rounded as the instrument rounds)
  choice,   // an integer with a name per value
  spare,    // kept so that preset rows line up; the instrument never reads it
};

enum class Group : uint8_t {
  voice, oscillator1, oscillator2, oscillator3, noise, envelope1, envelope2, envelope3, envelope4,
  lfo1, lfo2, lfo3, lfo4, lowPass, highPass, bandPass, notch, phaser, distortion, delay, reverb,
  flanger, spare, count
};

struct ParameterInfo {
  std::string symbol;  // unique identifier: letters, digits and '_'
  std::string name;    // readable name
  const char* unit = "";
  float min = 0.0f;
  float max = 1.0f;
  Kind kind = Kind::value;
  Group group = Group::spare;
  const char* const* choices = nullptr;  // kind choice: one name per integer min..max
};

// The table, built on first use (not on an audio thread).
const ParameterInfo& parameterInfo(int index);
const char* groupName(Group group);
const char* groupSymbol(Group group);

// What the instrument reads at position byte x 0.01: the value and the integer.
float readValue(int index, uint8_t byte);
int32_t readInt(int index, uint8_t byte);

// The value the instrument reads at position byte x 0.01 (value kinds), or the
// integer it reads (integer and choice kinds).
float hostValue(int index, uint8_t byte);
// The byte a host value stands for. `current` is the byte the parameter holds now:
// a host value equal to its own reading keeps it (so that bytes above the grid, or an
// integer parameter's exact byte, survive a host writing back what it read).
uint8_t byteForHostValue(int index, float value, uint8_t current);

}  // namespace plugin
