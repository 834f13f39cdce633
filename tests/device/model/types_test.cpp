/*
 * Checks the pure text and enum mappings of the device model, with no device or backend involved.
 * File names go in and a media type comes out, enum values go in and their lower-case texts come
 * out, and device ids go in and the family they belong to comes out. Each mapping is driven by a
 * table, and the enum walks cast plain indices, so they depend on the numeric values of the
 * enumerators.
 */
#include "device/model/types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv {
namespace {

struct MediaCase {
    // Either a file name or a bare extension, since the function takes both.
    std::string name;
    MediaType expected;
};

TEST(MediaTypeFromExtension, ClassifiesNamesByTheirLastExtensionInAnyCase) {
    // The text after the last "." decides, compared without regard to case. "archive.jpg.gz" is
    // judged by "gz" and is Unknown, ".jpg" leaves "jpg" and is a Photo, and "IMG_0001." leaves an
    // empty text and is Unknown. Without a "." the whole name is judged, so "README" fails on its
    // own text.
    const std::vector<MediaCase> cases = {
        // every listed photo extension
        {"a.heic", MediaType::Photo},
        {"a.heif", MediaType::Photo},
        {"a.jpeg", MediaType::Photo},
        {"a.tiff", MediaType::Photo},
        {"a.webp", MediaType::Photo},
        {"a.jpg", MediaType::Photo},
        {"a.png", MediaType::Photo},
        {"a.tif", MediaType::Photo},
        {"a.dng", MediaType::Photo},
        {"a.raw", MediaType::Photo},
        {"a.nef", MediaType::Photo},
        {"a.cr2", MediaType::Photo},
        {"a.cr3", MediaType::Photo},
        {"a.raf", MediaType::Photo},
        {"a.arw", MediaType::Photo},
        {"a.orf", MediaType::Photo},
        {"a.rw2", MediaType::Photo},
        {"a.pef", MediaType::Photo},
        {"a.srw", MediaType::Photo},
        {"a.bmp", MediaType::Photo},
        {"a.gif", MediaType::Photo},
        // every listed video extension
        {"a.hevc", MediaType::Video},
        {"a.mpeg", MediaType::Video},
        {"a.m2ts", MediaType::Video},
        {"a.mov", MediaType::Video},
        {"a.mp4", MediaType::Video},
        {"a.m4v", MediaType::Video},
        {"a.avi", MediaType::Video},
        {"a.mkv", MediaType::Video},
        {"a.3gp", MediaType::Video},
        {"a.3g2", MediaType::Video},
        {"a.mpg", MediaType::Video},
        {"a.wmv", MediaType::Video},
        {"a.mts", MediaType::Video},
        // letter case does not matter
        {"IMG_0001.HEIC", MediaType::Photo},
        {"IMG_0002.JPEG", MediaType::Photo},
        {"IMG_0003.MOV", MediaType::Video},
        {"00001.M2TS", MediaType::Video},
        {"Clip.Mp4", MediaType::Video},
        // only the last extension counts
        {"archive.jpg.gz", MediaType::Unknown},
        {"movie.txt.mov", MediaType::Video},
        // a name without "." is its own extension
        {"jpg", MediaType::Photo},
        {"MOV", MediaType::Video},
        {"README", MediaType::Unknown},
        // unknown texts, lengths outside 3..4, a bare trailing "."
        {"notes.txt", MediaType::Unknown},
        {"a.jpe", MediaType::Unknown},
        {"a.gz", MediaType::Unknown},
        {"a.avif", MediaType::Unknown},
        {"a.heics", MediaType::Unknown},
        {"IMG_0001.", MediaType::Unknown},
        {"", MediaType::Unknown},
        {".jpg", MediaType::Photo},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message; EXPECT_EQ lets the loop go on, so one run shows
        // every wrong row.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(media_type_from_extension(c.name), c.expected);
    }
}

TEST(DeviceModel, EnumerationTextsFollowTheirDeclarationOrder) {
    // The position of a text is the value of its enumerator, so camera is 0 and unknown is 4. A
    // new enumerator placed in the middle shifts the ones behind it and fails here.
    const std::vector<std::string> kinds = {"camera", "phone", "scanner", "storage", "unknown"};
    for (std::size_t i = 0; i < kinds.size(); ++i)
        EXPECT_EQ(to_text(static_cast<DeviceKind>(i)), kinds[i]);
    // There is no unknown text among the sources: an id without a known prefix counts as ios, as
    // the id table below shows.
    const std::vector<std::string> sources = {"ios", "mtp", "storage"};
    for (std::size_t i = 0; i < sources.size(); ++i)
        EXPECT_EQ(to_text(static_cast<DeviceSource>(i)), sources[i]);
    const std::vector<std::string> transports = {"usb", "wireless", "unknown"};
    for (std::size_t i = 0; i < transports.size(); ++i)
        EXPECT_EQ(to_text(static_cast<Transport>(i)), transports[i]);
    const std::vector<std::string> statuses = {"connected", "disconnected", "unknown"};
    for (std::size_t i = 0; i < statuses.size(); ++i)
        EXPECT_EQ(to_text(static_cast<ConnectionStatus>(i)), statuses[i]);
}

struct IdCase {
    std::string id;
    DeviceSource expected;
};

TEST(DeviceModel, TheFamilyOfAnIdIsItsExactFourBytePrefix) {
    // The prefixes are "vol:" and "mtp:", colon included and case-sensitive, and any other id
    // falls through to Ios. "vol:" has its four bytes and is Storage even with nothing behind it,
    // while "vol" is one byte short and is Ios. Ids shorter than a prefix, the empty one among
    // them, must be handled without reading past their end.
    const std::vector<IdCase> cases = {
        {"vol:00001A2B", DeviceSource::Storage},
        {"vol:", DeviceSource::Storage},
        {"mtp:usb#vid_04e8&pid_6860#R58M", DeviceSource::Mtp},
        {"00008030-001A2B3C4D5E", DeviceSource::Ios},
        {"VOL:1234", DeviceSource::Ios},
        {"Mtp:abc", DeviceSource::Ios},
        {"vol", DeviceSource::Ios},
        {"mt", DeviceSource::Ios},
        {"", DeviceSource::Ios},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(device_source_of_id(c.id), c.expected);
    }
}

}  // namespace
}  // namespace kv
