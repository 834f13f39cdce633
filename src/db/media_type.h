// The media kind of a camera file, as stored in `assets.media_type` and
// written in device records.
#pragma once

#include <optional>
#include <string_view>

namespace kv {

enum class MediaType { Photo = 0, Video = 1, Unknown = 2 };

// "photo", "video", "unknown".
constexpr std::string_view media_type_text(MediaType t) {
    switch (t) {
        case MediaType::Photo: return "photo";
        case MediaType::Video: return "video";
        case MediaType::Unknown: return "unknown";
    }
    return "unknown";
}

// Exact inverse of `media_type_text`; nullopt for any other text.
constexpr std::optional<MediaType> media_type_from_text(std::string_view s) {
    if (s == "photo") return MediaType::Photo;
    if (s == "video") return MediaType::Video;
    if (s == "unknown") return MediaType::Unknown;
    return std::nullopt;
}

}  // namespace kv
