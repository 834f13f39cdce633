#include "transfer/keys.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "device/model/types.h"
#include "text/unicode.h"

namespace kv {
namespace {

// The part of an "mtp:" id that names the device instance: the last
// "#"-separated part that is neither empty nor a braced interface class.
std::optional<std::string_view> mtp_instance_part(std::string_view id) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t hash = id.find('#', start);
        parts.push_back(id.substr(
            start, hash == std::string_view::npos ? std::string_view::npos : hash - start));
        if (hash == std::string_view::npos) break;
        start = hash + 1;
    }
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (it->empty() || it->front() == '{') continue;
        return *it;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> device_key_from_name(std::string_view name) {
    const std::string_view trimmed = text::trim_white_space(name);
    if (trimmed.empty()) return std::nullopt;
    return "name:" + text::to_lower_full(trimmed);
}

std::string derive_device_key(std::string_view device_id, std::string_view device_name) {
    if (device_source_of_id(device_id) == DeviceSource::Mtp) {
        const auto instance = mtp_instance_part(device_id);
        // Without a serial number the instance part changes with the port,
        // so the name is the steadier key.
        if (!instance || instance->find('&') != std::string_view::npos) {
            if (auto by_name = device_key_from_name(device_name)) return *by_name;
        }
    }
    const std::string_view trimmed = text::trim_white_space(device_id);
    if (!trimmed.empty()) return std::string(trimmed);
    if (auto by_name = device_key_from_name(device_name)) return *by_name;
    return "unknown-device";
}

std::string normalize_dest_root(std::string_view destination_root) {
    std::string key(destination_root);
    std::error_code ec;
    const std::filesystem::path canonical =
        std::filesystem::canonical(std::filesystem::path(key), ec);
    if (!ec && std::filesystem::is_directory(canonical, ec) && !ec) key = canonical.string();
    // On Linux "\" is an ordinary character of a folder name, so only "/" is a
    // separator to drop; the root folder keeps its one "/".
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    return key;
}

}  // namespace kv
