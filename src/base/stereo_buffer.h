#pragma once

// The left and right sample arrays of one block (100 frames at the device,
// 256 frames inside the instruments). Does not own the arrays.
struct StereoBuffer {
  float* left;
  float* right;
};
