/*
 * Pins the texts and codes that DeviceError gives out. One table sets the display() text of each
 * variant beside its debug() form, and a second walk ties kind_name() to the numeric values of
 * Kind. Two short tests guard what callers read from an error: the errno kept inside an Io error
 * and the word in the cancellation text.
 */
#include "device/model/device_error.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv {
namespace {

struct ErrorCase {
    DeviceError error;
    std::string display;
    std::string debug;
};

TEST(DeviceError, EveryVariantHasItsDisplayTextAndDebugForm) {
    // display() sets a payload into fixed words, while debug() puts it in quotes after the variant
    // name and escapes inner quotes, so the quotes around InstallDir each gain a backslash there.
    const std::vector<ErrorCase> cases = {
        {DeviceError::ffi_not_bundled(), "libimobiledevice support is not bundled in this build",
         "FfiNotBundled"},
        {DeviceError::ffi("lockdownd_client_new: -17"),
         "libimobiledevice ffi error: lockdownd_client_new: -17",
         "Ffi(\"lockdownd_client_new: -17\")"},
        {DeviceError::apple_service_not_running(), "Apple Mobile Device Service is not running",
         "AppleServiceNotRunning"},
        {DeviceError::cancelled(), "operation cancelled", "Cancelled"},
        {DeviceError::not_connected("mtp:abc"), "device mtp:abc not connected",
         "NotConnected(\"mtp:abc\")"},
        {DeviceError::device_gone(
             "too many consecutive file failures — device may be disconnected"),
         "device disconnected: too many consecutive file failures — device may be disconnected",
         "DeviceGone(\"too many consecutive file failures — device may be disconnected\")"},
        {DeviceError::device_stalled("read timed out"), "device unresponsive: read timed out",
         "DeviceStalled(\"read timed out\")"},
        {DeviceError::registry("key \"InstallDir\" unreadable"),
         "registry: key \"InstallDir\" unreadable",
         "Registry(\"key \\\"InstallDir\\\" unreadable\")"},
        {DeviceError::from_io(io_error_from_errno(ENOSPC)),
         "io: No space left on device (os error 28)",
         "Io(Os { code: 28, message: \"No space left on device\" })"},
    };
    // Stops the test if a row is lost, since the loop would pass just as well on a shorter table.
    ASSERT_EQ(cases.size(), 9u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

TEST(DeviceError, VariantNamesFollowTheDeclarationOrder) {
    const std::vector<std::string> names = {
        "FfiNotBundled", "Ffi",          "AppleServiceNotRunning",
        "Cancelled",     "NotConnected", "DeviceGone",
        "DeviceStalled", "Registry",     "Io"};
    // The index is cast straight to Kind, so FfiNotBundled must be 0 and Io must be 8; reordering
    // the enumerators breaks this walk.
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(DeviceError::kind_name(static_cast<DeviceError::Kind>(i)), names[i]);
}

TEST(DeviceError, AnIoErrorKeepsItsOperatingSystemCode) {
    // An exhausted quota, not the ENOSPC of the table above: is_disk_full has to accept this code
    // too.
    const DeviceError e = DeviceError::from_io(io_error_from_errno(EDQUOT));
    ASSERT_TRUE(e.is(DeviceError::Kind::Io));
    EXPECT_EQ(e.io.code, EDQUOT);
    EXPECT_TRUE(is_disk_full(e.io));
}

TEST(DeviceError, TheCancellationTextSatisfiesThePagesCancelTest) {
    // The search is case-sensitive and finds "cancel" at offset 10 of "operation cancelled".
    EXPECT_NE(DeviceError::cancelled().display().find("cancel"), std::string::npos);
}

}  // namespace
}  // namespace kv
