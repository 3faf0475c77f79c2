// The 259 parameters of an instrument: each maps a position onto its own range.
#pragma once
#include <cstdint>

struct Parameter {
  float min;
  float max;
  float position;  // nominally 0..1, stored as given
};

class ParameterBlock {
 public:
  static constexpr int kCount = 259;

  ParameterBlock();

  // The mapped value clamped to [min, max], rounded to float; NaN positions read max.
  float getValue(int index) const;
  // The value rounded half up for x >= 0; a negative non-integer always rounds down.
  int32_t getInt(int index) const;
  void setPosition(int index, float position) { parameters_[index].position = position; }
  // Stores the position that maps onto value, clamped to [0, 1].
  void setValue(int index, float value);

  const Parameter& operator[](int index) const { return parameters_[index]; }

  // The role text of a parameter, from the range table.
  static const char* role(int index);

 private:
  Parameter parameters_[kCount];
};
