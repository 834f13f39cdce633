/*
 * Checks the two directions of the remote path format against each other: encode_path_segment
 * turns one file name's raw bytes into text, and decode_remote_path splits a whole path and gives
 * the bytes back, or nothing if a name is not allowed.
 */
#include "device/ffi/storage/remote_path.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(RemotePath, SegmentsKeepUtf8AndEscapePercentAndInvalidBytes) {
    EXPECT_EQ(encode_path_segment("IMG_0001.JPG"), "IMG_0001.JPG");
    EXPECT_EQ(encode_path_segment("a:b\\c"), "a:b\\c");
    EXPECT_EQ(encode_path_segment("100%"), "100%25");
    EXPECT_EQ(encode_path_segment("caf\xE9"), "caf%E9");
    // E2 82 starts a three-byte character that never ends, so both bytes are escaped.
    EXPECT_EQ(encode_path_segment("\xE2\x82x"), "%E2%82x");
    EXPECT_EQ(encode_path_segment("\xC3\xA9"), "\xC3\xA9");
}

TEST(RemotePath, DecodingGivesBackTheExactBytes) {
    for (const std::string name : {"IMG.JPG", "100%", "caf\xE9", "\xFF\xFE", "%25", "a:b\\c"}) {
        const auto names = decode_remote_path("DCIM/" + encode_path_segment(name));
        ASSERT_TRUE(names) << name;
        EXPECT_EQ(*names, (std::vector<std::string>{"DCIM", name}));
    }
    EXPECT_EQ(*decode_remote_path("/DCIM//100CANON/IMG_1.JPG/"),
              (std::vector<std::string>{"DCIM", "100CANON", "IMG_1.JPG"}));
    EXPECT_EQ(*decode_remote_path("%41b"), (std::vector<std::string>{"Ab"}));
}

TEST(RemotePath, DecodingRefusesWhatCouldLeaveTheVolume) {
    // Escapes are undone before names are judged, so %2e%2E is refused like "..".
    for (const std::string bad :
         {"..", "a/../b", ".", "a/%2e%2E", "a%2Fb", "a%00b", "a%", "a%4", "a%g0", "", "///"})
        EXPECT_FALSE(decode_remote_path(bad)) << bad;
}

}  // namespace
}  // namespace kv
