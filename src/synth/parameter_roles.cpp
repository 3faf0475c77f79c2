// The role texts of the parameter range table, in a file of their own: the players
// never show them, and a program that does not call ParameterBlock::role carries none
// of their 6 KB.
#include "synth/parameter_block.h"

namespace {

constexpr const char* kRoles[ParameterBlock::kCount] = {
#define PARAMETER(index, min, max, role) role,
#include "../../data/parameter_ranges.def"
#undef PARAMETER
};

}  // namespace

const char* ParameterBlock::role(int index) { return kRoles[index]; }
