// What the desktop shell needs to start: the product's identity and the main
// window. Built once, on a thread with an 8 MiB stack.
#pragma once

#include <string>

namespace kv {

inline constexpr const char* kProductName = "kestrovan";
inline constexpr const char* kProductVersion = "0.4.1";
inline constexpr const char* kProductIdentifier = "com.kestrovan.windows";

struct AppContext {
    std::string product_name = "Kestrovan";
    std::string version = kProductVersion;
    std::string identifier = kProductIdentifier;
    std::string main_window_label = "main";
    std::string main_window_title = "Kestrovan";
    int width = 960;
    int height = 720;
    int min_width = 880;
    int min_height = 640;
};

AppContext build_app_context();

}  // namespace kv
