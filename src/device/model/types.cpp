/*
 * Maps the device enums to fixed lower-case texts and classifies device ids and file names. The
 * classifiers have an answer for whatever they are given: an id without a known prefix counts as
 * Ios, and a name without a listed extension as Unknown. The functions share no state, and the
 * returned texts are views of string literals, so they stay valid for the whole run.
 */
#include "device/model/types.h"

#include <array>

namespace kv {

std::string_view to_text(DeviceKind v) {
    switch (v) {
        case DeviceKind::Camera:
            return "camera";
        case DeviceKind::Phone:
            return "phone";
        case DeviceKind::Scanner:
            return "scanner";
        case DeviceKind::Storage:
            return "storage";
        case DeviceKind::Unknown:
            return "unknown";
    }
    return "unknown";
}

std::string_view to_text(DeviceSource v) {
    switch (v) {
        case DeviceSource::Ios:
            return "ios";
        case DeviceSource::Mtp:
            return "mtp";
        case DeviceSource::Storage:
            return "storage";
    }
    return "storage";
}

std::string_view to_text(Transport v) {
    switch (v) {
        case Transport::Usb:
            return "usb";
        case Transport::Wireless:
            return "wireless";
        case Transport::Unknown:
            return "unknown";
    }
    return "unknown";
}

std::string_view to_text(ConnectionStatus v) {
    switch (v) {
        case ConnectionStatus::Connected:
            return "connected";
        case ConnectionStatus::Disconnected:
            return "disconnected";
        case ConnectionStatus::Unknown:
            return "unknown";
    }
    return "unknown";
}

DeviceSource device_source_of_id(std::string_view id) {
    if (id.size() >= 4) {
        const std::string_view head = id.substr(0, 4);
        // What follows the prefix is not looked at, so a bare "vol:" is Storage too.
        if (head == kVolumeIdPrefix) return DeviceSource::Storage;
        if (head == kMtpIdPrefix) return DeviceSource::Mtp;
    }
    return DeviceSource::Ios;
}

MediaType media_type_from_extension(std::string_view filename) {
    auto dot = filename.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? filename : filename.substr(dot + 1);
    // The listed extensions are three or four characters long; adding one of another length means
    // widening this test as well. "photo." has an empty extension and stops here.
    if (ext.size() < 3 || ext.size() > 4) return MediaType::Unknown;
    std::string lower(ext);
    // Folds A to Z by hand, independent of the locale: "IMG_1.HEIC" gives "heic", a photo.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');

    static constexpr std::array<std::string_view, 21> kPhotos = {
        "heic", "heif", "jpeg", "tiff", "webp", "jpg", "png", "tif", "dng", "raw", "nef",
        "cr2",  "cr3",  "raf",  "arw",  "orf",  "rw2", "pef", "srw", "bmp", "gif"};
    static constexpr std::array<std::string_view, 13> kVideos = {
        "hevc", "mpeg", "m2ts", "mov", "mp4", "m4v", "avi",
        "mkv",  "3gp",  "3g2",  "mpg", "wmv", "mts"};
    for (auto p : kPhotos)
        if (lower == p) return MediaType::Photo;
    for (auto v : kVideos)
        if (lower == v) return MediaType::Video;
    return MediaType::Unknown;
}

}  // namespace kv
