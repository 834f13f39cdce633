#include "platform/volumes/volume_text.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(VolumeText, LossyUtf8ReplacesEachMaximalIllFormedSubpartOnce) {
    struct Case {
        std::string in, out;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"IMG_0001.JPG", "IMG_0001.JPG"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},                   // valid two-byte sequence
        {"caf\xE9.jpg", "caf" + fffd + ".jpg"},           // Latin-1 byte
        {"\xE2\x82", fffd},                               // truncated three-byte sequence
        {"\xE2\x82x", fffd + "x"},                        // cut short by an ASCII byte
        {"\xC0\xAF", fffd + fffd},                        // overlong: each byte on its own
        {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"\xF0\x9F\x93\xB7", "\xF0\x9F\x93\xB7"},         // U+1F4F7
        {"\xFF", fffd},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
    }
}

TEST(VolumeText, MountinfoOctalEscapesAreDecoded) {
    EXPECT_EQ(decode_octal_escapes("/media/user/My\\040Card"), "/media/user/My Card");
    EXPECT_EQ(decode_octal_escapes("a\\011b\\012c\\134d"), "a\tb\nc\\d");
    // Not an escape: kept as written.
    EXPECT_EQ(decode_octal_escapes("a\\09b\\"), "a\\09b\\");
    EXPECT_EQ(decode_octal_escapes("x\\04"), "x\\04");
}

TEST(VolumeText, UdevHexEscapesAreDecoded) {
    EXPECT_EQ(decode_hex_escapes("My\\x20Card"), "My Card");
    EXPECT_EQ(decode_hex_escapes("\\x2fslash\\xzz\\x4"), "/slash\\xzz\\x4");
}

TEST(VolumeText, VolumeIdsComeFromTheUuid) {
    struct Case {
        std::string uuid;
        std::optional<std::string> id;
    };
    const Case cases[] = {
        {"1A2B-3C4D", "1A2B3C4D"},  // FAT / exFAT serial
        {"1a2b-3c4d", "1A2B3C4D"},
        {"3e6be9de-8139-11d1-9106-a43f08d823a6", "3E6BE9DE"},  // ext4
        {"0123456789ABCDEF", "01234567"},                      // NTFS
        {"2B-1A", "00002B1A"},                                 // short: padded on the left
        {"", std::nullopt},
        {"----", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(volume_id_from_uuid(c.uuid), c.id) << c.uuid;
}

}  // namespace
}  // namespace kv
