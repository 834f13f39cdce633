// The application icon at 32 x 32 pixels as raw 8-bit RGBA (4,096 bytes),
// rasterised from data/icons/kestrovan.svg when the program is built.
#pragma once

#include <span>

namespace kv {

std::span<const unsigned char> default_window_icon_rgba();

}  // namespace kv
