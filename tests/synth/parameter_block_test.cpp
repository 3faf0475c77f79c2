/*
 * Checks how ParameterBlock maps a stored position to a value in each parameter's range: an unset
 * position reads as the minimum, positions outside 0 to 1 are kept but read clamped, and setValue
 * stores the position clamped.
 */
#include <gtest/gtest.h>

#include "synth/parameter_block.h"

TEST(ParameterBlock, UnsetPositionReadsMin) {
  ParameterBlock block;
  EXPECT_EQ(block.getValue(2), 1.0f);
  EXPECT_EQ(block.getInt(5), 1);
  EXPECT_EQ(block.getValue(0), -20.0f);
}

TEST(ParameterBlock, PositionsOutsideTheRangeClampButAreStoredAsGiven) {
  ParameterBlock block;
  block.setPosition(2, 1.2f);
  // Index 2 runs from 1 to 16, so 1.2 reads as the maximum and -0.5 as the minimum.
  EXPECT_EQ(block.getValue(2), 16.0f);
  EXPECT_EQ(block[2].position, 1.2f);
  block.setPosition(2, -0.5f);
  EXPECT_EQ(block.getValue(2), 1.0f);
  EXPECT_EQ(block[2].position, -0.5f);
  // A NaN position reads as the maximum.
  block.setPosition(2, std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(block.getValue(2), 16.0f);
}

TEST(ParameterBlock, IntegerRounding) {
  struct Case {
    int index;
    float position;
    float value;
    int integer;
  };
  // Index 33 maps linearly from -12 up: 0.5625 reads -12 + 24 × 0.5625 = 1.5, which getInt gives
  // as 2.
  const Case cases[] = {
      {33, 0.45f, -1.2f, -2}, {33, 0.55f, 1.2f, 1},   {33, 0.5625f, 1.5f, 2},
      {136, 7 * 0.01f, 0.91f, 1}, {136, 23 * 0.01f, 2.99f, 3}, {33, 0.0f, -12.0f, -12},
  };
  for (const Case& c : cases) {
    ParameterBlock block;
    block.setPosition(c.index, c.position);
    EXPECT_NEAR(block.getValue(c.index), c.value, 1e-5) << c.index << " " << c.position;
    EXPECT_EQ(block.getInt(c.index), c.integer) << c.index << " " << c.position;
  }
}

TEST(ParameterBlock, SetValueClampsThePosition) {
  ParameterBlock block;
  block.setValue(221, 2000.0f);
  EXPECT_EQ(block[221].position, 1.0f);
  block.setValue(221, -5.0f);
  EXPECT_EQ(block[221].position, 0.0f);
  block.setValue(221, 250.0f);
  EXPECT_EQ(block[221].position, 0.25f);
  EXPECT_EQ(block.getInt(221), 250);
}

TEST(ParameterBlock, RangeTableIsComplete) {
  ParameterBlock block;
  for (int i = 0; i < ParameterBlock::kCount; ++i) EXPECT_LT(block[i].min, block[i].max) << i;
  EXPECT_EQ(block[32].min, -8.0f);
  EXPECT_EQ(block[258].max, 1.0f);
  EXPECT_EQ(block[96].max, 300.0f);
}
