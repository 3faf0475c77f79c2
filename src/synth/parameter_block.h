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
  // Voices read their settings many times per block, so both readings are worked out
  // when a position is written and a read is a load.
  float getValue(int index) const { return values_[index]; }
  // The value rounded half up for x >= 0; a negative non-integer always rounds down.
  int32_t getInt(int index) const { return integers_[index]; }
  void setPosition(int index, float position);
  // Stores the position that maps onto value, clamped to [0, 1].
  void setValue(int index, float value);

  const Parameter& operator[](int index) const { return parameters_[index]; }

  // Changes whenever a position of this block is written; equal revisions mean equal
  // contents (copies carry theirs), so modules can keep settings derived from the
  // parameters until it changes.
  uint64_t revision() const { return revision_; }

  // The role text of a parameter, from the range table.
  static const char* role(int index);

 private:
  void store(int index, float position);

  Parameter parameters_[kCount];
  float values_[kCount];
  int32_t integers_[kCount];
  uint64_t revision_ = 0;
};
