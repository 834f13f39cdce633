// Messages of the libraries behind the image layer (libheif, libjpeg,
// LittleCMS) become the texts of our errors; libheif's end in a new line,
// which must not end up inside an error text or a log field.
#pragma once

#include <string>

namespace kv::image {

// `message` without its trailing white space.
inline std::string trim_trailing_space(std::string message) {
    const auto end = message.find_last_not_of(" \t\r\n\f\v");
    message.erase(end == std::string::npos ? 0 : end + 1);
    return message;
}

}  // namespace kv::image
