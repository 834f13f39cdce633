#include "transfer/keys.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/support.h"

namespace kv {
namespace {

struct DeviceKeyCase {
    std::string id;
    std::string name;
    std::string expected;
};

TEST(LedgerKeys, EveryDeviceIdFormGivesItsSteadyKey) {
    const std::vector<DeviceKeyCase> cases = {
        // Apple: the bare UDID, whatever the name.
        {"00008030-001A2B3C4D5E602E", "Anna's iPhone", "00008030-001A2B3C4D5E602E"},
        // Removable volume: the whole id, prefix included.
        {"vol:1A2B3C4D", "Canon (sdb1)", "vol:1A2B3C4D"},
        // Portable device with a serial number as its last part.
        {"mtp:usb#vid_04e8&pid_6860#R3CN70ABCDE", "Galaxy",
         "mtp:usb#vid_04e8&pid_6860#R3CN70ABCDE"},
        // Portable device without a serial: bus and port, which change with
        // the socket, so the name is the key.
        {"mtp:usb#vid_2717&pid_ff40#3&1-4.2", "My Phone", "name:my phone"},
        {"mtp:usb#vid_2717&pid_ff40#3&1-4.2", "  My Phone\u00a0", "name:my phone"},
        // ... unless there is no name.
        {"mtp:usb#vid_2717&pid_ff40#3&1-4.2", "", "mtp:usb#vid_2717&pid_ff40#3&1-4.2"},
        // Windows-style path: the braced class part is passed over.
        {"mtp:\\\\?\\usb#vid_04e8&pid_6860#7&2a8b8c8&0&0000#{6ac27878-a6fa-4155-ba85-f98f491d4f33}",
         "My Phone", "name:my phone"},
        {"mtp:\\\\?\\usb#vid_04e8&pid_6860#R58M12345#{6ac27878-a6fa-4155-ba85-f98f491d4f33}",
         "My Phone",
         "mtp:\\\\?\\usb#vid_04e8&pid_6860#R58M12345#{6ac27878-a6fa-4155-ba85-f98f491d4f33}"},
        // "mtp:" alone: its one part is taken for the instance part.
        {"mtp:", "Cam", "mtp:"},
        {"  vol:ABCD1234 ", "x", "vol:ABCD1234"},
        {"", "", "unknown-device"},
        {" \t", "  ", "unknown-device"},
        {"", "Travel Camera", "name:travel camera"},
        {"", "ΣΟΦΙΑΣ", "name:σοφιας"},  // full lower-casing, final sigma
    };
    for (const auto& c : cases)
        EXPECT_EQ(derive_device_key(c.id, c.name), c.expected)
            << "id=" << c.id << " name=" << c.name;
}

TEST(LedgerKeys, ANameKeyIsTrimmedAndLowerCasedOrAbsent) {
    EXPECT_EQ(device_key_from_name(" Travel Camera "), "name:travel camera");
    EXPECT_FALSE(device_key_from_name("\u3000 ").has_value());
    EXPECT_FALSE(device_key_from_name("").has_value());
}

TEST(LedgerKeys, DestinationKeysOfExistingMissingSlashedAndLinkedFolders) {
    test::TempDir tmp;
    const auto real = tmp / "Photos";
    std::filesystem::create_directories(real);
    std::filesystem::create_directory_symlink(real, tmp / "link");
    const std::string canonical = std::filesystem::canonical(real).string();

    struct Case {
        std::string given;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {real.string(), canonical},
        {real.string() + "/", canonical},
        {real.string() + "///", canonical},
        {(tmp / "link").string(), canonical},  // a link is keyed by its target
        {(tmp / "link").string() + "/", canonical},
        {(tmp / "x" / ".." / "Photos").string(), canonical},
        {(tmp / "Missing").string() + "/", (tmp / "Missing").string()},  // as given, less the slash
        {(tmp / "Missing" / "..").string(), (tmp / "Missing" / "..").string()},
        {"/", "/"},
        {"relative/dir/", "relative/dir"},
    };
    std::filesystem::create_directories(tmp / "x");
    for (const auto& c : cases) EXPECT_EQ(normalize_dest_root(c.given), c.expected) << c.given;
}

TEST(LedgerKeys, FoldersThatDifferOnlyInCaseAreTwoDestinations) {
    test::TempDir tmp;
    std::filesystem::create_directories(tmp / "Photos");
    std::filesystem::create_directories(tmp / "photos");
    EXPECT_NE(normalize_dest_root((tmp / "Photos").string()),
              normalize_dest_root((tmp / "photos").string()));
    // Also while they do not exist yet.
    EXPECT_NE(normalize_dest_root((tmp / "New").string()),
              normalize_dest_root((tmp / "new").string()));
}

TEST(LedgerKeys, AFileIsNotAFolderAndKeepsItsGivenText) {
    test::TempDir tmp;
    test::write_file(tmp / "file", "x");
    const std::string via_dots = (tmp / "." / "file").string();
    EXPECT_EQ(normalize_dest_root(via_dots), via_dots);
}

}  // namespace
}  // namespace kv
