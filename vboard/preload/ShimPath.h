// Internal to vboard_testbed: where libvboard_preload.so is. Two builds of
// ShimPath.cpp answer it: one for programs that only run in the build tree,
// one for the launcher, which is installed.
#pragma once

#include <string>

namespace vboard::detail {

std::string shimPath();

} // namespace vboard::detail
