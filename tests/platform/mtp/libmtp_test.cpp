// The libmtp + udev implementation: the pieces without a device behind them,
// and the listing on a machine with no MTP device attached.
#include <gtest/gtest.h>
#include <libmtp.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>

#include "platform/mtp/libmtp/libmtp_devices.h"
#include "support/support.h"

namespace kv::mtp {
namespace {

// The vendor and product numbers come out as four lowercase hex digits, so 0x04E8 gives "04e8".
// The serial loses its outer spaces, and "#" and "&" inside it become "_", since both characters
// separate parts of the id: " R58M#12&AB " ends as "R58M_12_AB". A serial that is empty or only
// spaces is replaced by bus and port, as in "12&12-1", which keeps two such devices of the same
// model apart.
TEST(MtpDeviceId, CarriesVendorProductAndSerialOrThePort) {
    struct Case {
        std::uint16_t vid, pid;
        std::string serial;
        unsigned bus;
        std::string port;
        std::string id;
    } cases[] = {
        {0x18d1, 0x4ee1, "8AHX0T4L1", 1, "1-2", "usb#vid_18d1&pid_4ee1#8AHX0T4L1"},
        {0x04E8, 0x6860, " R58M#12&AB ", 3, "3-1", "usb#vid_04e8&pid_6860#R58M_12_AB"},
        {0x05ac, 0x12a8, "00008030-001", 2, "2-4", "usb#vid_05ac&pid_12a8#00008030-001"},
        {0x2717, 0xff48, "", 1, "1-2.3", "usb#vid_2717&pid_ff48#1&1-2.3"},
        {0x2717, 0xff48, "   ", 12, "12-1", "usb#vid_2717&pid_ff48#12&12-1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mtp_device_id(c.vid, c.pid, c.serial, c.bus, c.port), c.id);
}

// An escape is "\x" with exactly two hex digits, so "\x207" is a space followed by the digit 7.
// Whatever does not fit that form stays untouched: the cut-off "\x2", the non-hex "\xzz" and a
// doubled backslash, which is not folded into one.
TEST(UdevEscapes, AreDecoded) {
    EXPECT_EQ(decode_udev_escapes("Pixel\\x207"), "Pixel 7");
    EXPECT_EQ(decode_udev_escapes("Galaxy\\x20S10\\x2b"), "Galaxy S10+");
    EXPECT_EQ(decode_udev_escapes("caf\\xc3\\xa9"), "caf\xC3\xA9");
    EXPECT_EQ(decode_udev_escapes("odd\\x2"), "odd\\x2");
    EXPECT_EQ(decode_udev_escapes("back\\\\slash\\xzz"), "back\\\\slash\\xzz");
    EXPECT_EQ(decode_udev_escapes(""), "");
}

// libmtp reads the device's date text as the computer's local time; the text
// handed on must be the device's own again, whatever the time zone.
TEST(DeviceDateText, GivesBackTheDevicesWallTime) {
    const char* old = getenv("TZ");
    // The value is copied because setenv may invalidate the text getenv pointed to. After the loop
    // the old pointer is only compared with null, to tell an unset TZ from an empty one.
    const std::string saved = old ? old : "";
    // These are POSIX rule strings, so no installed time zone files are needed. The July text
    // falls into daylight saving time in the second and third zone.
    for (const char* zone : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0"}) {
        setenv("TZ", zone, 1);
        tzset();
        for (const char* text : {"20240115T103000", "20240715T235959", "19991231T000001"}) {
            std::tm tm{};
            ASSERT_TRUE(strptime(text, "%Y%m%dT%H%M%S", &tm));
            // With -1, mktime works out itself whether daylight saving applies. Left at 0,
            // 23:59:59 on 15 July in the CET zone would count as standard time and come back as
            // 00:59:59 on the 16th.
            tm.tm_isdst = -1;  // as libmtp does
            const std::time_t t = mktime(&tm);
            EXPECT_EQ(device_date_text(t), text) << zone;
        }
    }
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    // The C library must take up the restored zone too, or later tests in this process could still
    // run in the last one of the loop.
    tzset();
}

// An empty stack yields the fallback text; otherwise the texts are joined with "; " in stack
// order. A USB layer error means lost access even when a general error follows it. For the PTP
// layer the code in the text decides: 2009 is an invalid object, 02ff lost access, 2002 a generic
// failure. The same 2009 in a general error has no such meaning.
TEST(LibmtpErrors, MapToTheCodesTheBackendTellsApart) {
    struct Case {
        std::vector<std::pair<int, std::string>> stack;
        std::uint32_t code;
        std::string description;
    } cases[] = {
        {{}, kGenericFailure, "fallback"},
        {{{LIBMTP_ERROR_NO_DEVICE_ATTACHED, "no device"}}, kAccessLost, "no device"},
        {{{LIBMTP_ERROR_USB_LAYER, "usb"}, {LIBMTP_ERROR_GENERAL, "then"}},
         kAccessLost,
         "usb; then"},
        {{{LIBMTP_ERROR_PTP_LAYER, "PTP Layer error 2009: Invalid Object Handle"}},
         kInvalidObject,
         "PTP Layer error 2009: Invalid Object Handle"},
        {{{LIBMTP_ERROR_PTP_LAYER, "PTP Layer error 02ff: PTP I/O Error"}},
         kAccessLost,
         "PTP Layer error 02ff: PTP I/O Error"},
        {{{LIBMTP_ERROR_PTP_LAYER, "PTP Layer error 2002: General Error"}},
         kGenericFailure,
         "PTP Layer error 2002: General Error"},
        {{{LIBMTP_ERROR_GENERAL, "error 2009 in a general text"}},
         kGenericFailure,
         "error 2009 in a general text"},
    };
    for (const auto& c : cases) {
        const PlatformError e = map_libmtp_errors(c.stack, "fallback");
        EXPECT_EQ(e.code, c.code) << c.description;
        EXPECT_EQ(e.description, c.description);
    }
}

TEST(UsbInterfaceClaimed, SeesAnInterfaceBoundToUsbfs) {
    test::TempDir sys;
    const auto dev = sys / "devices/usb1/1-2";
    std::filesystem::create_directories(dev / "1-2:1.0");
    std::filesystem::create_directories(dev / "1-2:1.1");
    std::filesystem::create_directories(sys / "bus/usb/drivers/usbfs");
    std::filesystem::create_directories(sys / "bus/usb/drivers/cdc_acm");
    std::filesystem::create_symlink(sys / "bus/usb/drivers/cdc_acm", dev / "1-2:1.1" / "driver");
    // One interface has no driver and the other belongs to cdc_acm, so a bound driver alone does
    // not count as a claim; it has to be usbfs.
    EXPECT_FALSE(usb_interface_claimed(dev.string()));
    std::filesystem::create_symlink(sys / "bus/usb/drivers/usbfs", dev / "1-2:1.0" / "driver");
    EXPECT_TRUE(usb_interface_claimed(dev.string()));
    // A device folder that does not exist, as after unplugging, reads as not claimed.
    EXPECT_FALSE(usb_interface_claimed((sys / "missing").string()));
}

TEST(LibmtpListing, ListsWithoutWarningsAndWithoutOpeningAnything) {
    // The capture has to exist before the devices object, so that warnings from its creation are
    // counted as well.
    test::LogCapture logs;
    auto devices = make_libmtp_portable_devices();
    auto manager = devices->manager();
    ASSERT_TRUE(manager) << manager.error().description;
    auto ids = (*manager)->list_ids();
    ASSERT_TRUE(ids) << ids.error().description;
    for (const auto& id : *ids) {
        ASSERT_TRUE(id);
        EXPECT_EQ(id->rfind("usb#vid_", 0), 0u) << *id;
    }
    // Without udev's database no device carries the MTP mark: none attached.
    if (!std::filesystem::exists("/run/udev/data")) {
        EXPECT_TRUE(ids->empty());
    }
    EXPECT_TRUE((*manager)->refresh());
    EXPECT_TRUE(logs.events().empty());
}

// The id is well formed but matches no device, so the failure comes from the lookup and has the
// same code as a device that has gone away.
TEST(LibmtpOpen, AnIdNoAttachedDeviceHasIsAccessLost) {
    auto devices = make_libmtp_portable_devices();
    auto opened = devices->open("usb#vid_0000&pid_0000#none", "Kestrovan");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, kAccessLost);
}

}  // namespace
}  // namespace kv::mtp
