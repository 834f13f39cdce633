/*
 * Checks how the Apple backend turns device listings, lockdown handshakes and name lookups into
 * DeviceInfo and PairingState values, with a scripted library behind the function table. The
 * device tests share one path: a JSON scenario goes into a FakeImobile, the call under test runs
 * against it, and the answer is compared as a whole value. The scenario has to be set before the
 * call, because it decides which codes the library functions return. Afterwards the fake's call
 * log and counters show whether everything opened was released. The two tests at the top need no
 * fake and cover the text helpers alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/ffi/imobile/backend.h"
#include "device/ffi/imobile/protocol.h"
#include "mock/imobile/fake_env.h"
#include "support/support.h"

namespace kv::imobile {
namespace {

using nlohmann::json;

TEST(PlaceholderDeviceName, ShortUdidsGiveIPhoneAndLongerOnesTheirFirstEightBytes) {
    struct Case {
        std::string udid;
        std::string name;
    };
    // The limit counts bytes, not characters: 8 bytes give the bare name, while 9 give the first 8
    // in brackets. The long sample is cut at 00008101, just before its dash.
    const std::vector<Case> cases = {
        {"", "iPhone"},
        {"12345678", "iPhone"},
        {"123456789", "iPhone (12345678)"},
        {"00008101-001A2B3C4D5E6F70", "iPhone (00008101)"},
        // The eighth byte starts a two-byte character: the cut half shows as
        // U+FFFD instead of breaking the text.
        {"1234567\xC3\xA9xyz", "iPhone (1234567\xEF\xBF\xBD)"},
    };
    for (const auto& c : cases) EXPECT_EQ(placeholder_device_name(c.udid), c.name) << c.udid;
}

TEST(LockdownErrorMessage, LockedTrustAndOtherCodesHaveTheirTexts) {
    EXPECT_EQ(lockdown_error_message(-17), "device is locked — unlock iPhone to continue");
    // These codes share one text and differ only in the number it quotes, so -19 ends in
    // "(lockdownd rc=-19)".
    for (int code : {-18, -19, -20, -21, -29, -31})
        EXPECT_EQ(lockdown_error_message(code),
                  "device requires trust on iPhone (lockdownd rc=" + std::to_string(code) + ")");
    // Neither code belongs to the locked or trust group. -22 comes right after -21, so it would
    // catch a lookup that tested a range instead of the listed codes.
    EXPECT_EQ(lockdown_error_message(-3), "lockdownd handshake returned -3");
    EXPECT_EQ(lockdown_error_message(-22), "lockdownd handshake returned -22");
}

// Builds the DeviceInfo a test expects. The defaults describe a paired, unlocked phone on a cable,
// so a case spells out only what differs from that.
DeviceInfo apple(std::string id, std::string name, Transport t = Transport::Usb,
                 bool locked = false, bool trust = false) {
    DeviceInfo d;
    d.id = std::move(id);
    d.name = std::move(name);
    d.kind = DeviceKind::Phone;
    d.source = DeviceSource::Ios;
    d.transport = t;
    d.connection_status = ConnectionStatus::Connected;
    d.is_locked = locked;
    d.requires_user_trust = trust;
    return d;
}

// One expected log line with the single structured field the case cares about. Other fields on the
// line are not compared.
struct DebugLine {
    std::string message;
    std::string field;
    std::string value;
};

struct ListCase {
    const char* name;
    json scenario;
    std::vector<DeviceInfo> devices;
    std::vector<DebugLine> debug;  // exactly these lines at debug level
    // False for the cases where the library hands over no list, since there is then nothing to
    // release and the free function must not be called.
    bool list_freed = true;
};

// The two ids differ within their first eight bytes, so their placeholder names differ too:
// "iPhone (00008101)" and "iPhone (00008030)".
const char* kUdidA = "00008101-000A1B2C3D4E5F60";
const char* kUdidB = "00008030-00112233445566AA";

TEST(ImobileListDevices, ListsEveryDeviceWithFlagsNamesAndPlaceholdersAndReleasesAllItOpened) {
    // In these braces a JSON list turns into an object when each element is a pair that starts
    // with a string. The extra pair of braces around a lone device therefore keeps "devices" an
    // array, and the empty list is written as json::array() because bare braces would give null.
    const std::vector<ListCase> cases = {
        {"no device (code -3)", {{"list_rc", -3}}, {}, {}, false},
        {"no list at all", {{"list_null", true}}, {}, {}, false},
        {"an empty list", {{"devices", json::array()}}, {}, {}},
        {"a wireless device",
         {{"devices", {{{"udid", kUdidA}, {"conn_type", 2}, {"name", "Anna's iPhone"}}}}},
         {apple(kUdidA, "Anna's iPhone", Transport::Wireless)},
         {}},
        {"locked (-17): the name still comes from the plain connection",
         {{"devices", {{{"udid", kUdidA}, {"handshake_rc", -17}, {"name", "Anna's iPhone"}}}}},
         {apple(kUdidA, "Anna's iPhone", Transport::Usb, true, false)},
         {}},
        {"waiting for trust (-19), a client handed back with the error",
         {{"devices",
           {{{"udid", kUdidA},
             {"handshake_rc", -19},
             {"handshake_client_on_error", true},
             {"name", "A"}}}}},
         {apple(kUdidA, "A", Transport::Usb, false, true)},
         {}},
        {"an unexpected handshake code (-5)",
         {{"devices", {{{"udid", kUdidA}, {"handshake_rc", -5}, {"name", "A"}}}}},
         {apple(kUdidA, "A", Transport::Usb, false, true)},
         {{"lockdownd handshake unexpected error", "rc", "-5"}}},
        {"one of two devices fails to open",
         {{"devices", {{{"udid", kUdidA}, {"new_rc", -2}}, {{"udid", kUdidB}, {"name", "B"}}}}},
         {apple(kUdidA, "iPhone (00008101)"), apple(kUdidB, "B")},
         {{"observe_device failed; using placeholder", "err", "idevice_new returned -2"}}},
        {"an empty position between two devices",
         {{"devices",
           {{{"udid", kUdidA}, {"name", "A"}}, nullptr, {{"udid", kUdidB}, {"name", "B"}}}}},
         {apple(kUdidA, "A"), apple(kUdidB, "B")},
         {}},
        {"the plain client cannot be created; the lock flag stays",
         {{"devices",
           {{{"udid", kUdidA},
             {"handshake_rc", -17},
             {"client_rc", -4},
             {"client_on_error", true}}}}},
         {apple(kUdidA, "iPhone (00008101)", Transport::Usb, true, false)},
         {{"name lookup failed; using placeholder", "err", "lockdownd_client_new returned -4"}}},
        {"the name call fails",
         {{"devices", {{{"udid", kUdidA}, {"name_rc", -8}}}}},
         {apple(kUdidA, "iPhone (00008101)")},
         {{"name lookup failed; using placeholder", "err",
           "lockdownd_get_device_name returned -8"}}},
        {"the name call answers no name",
         {{"devices", {{{"udid", kUdidA}, {"name", nullptr}}}}},
         {apple(kUdidA, "iPhone (00008101)")},
         {{"name lookup failed; using placeholder", "err",
           "lockdownd_get_device_name set name to null"}}},
        {"udids of 8 and 9 bytes failing to open",
         {{"devices",
           {{{"udid", "12345678"}, {"new_rc", -1}}, {{"udid", "123456789"}, {"new_rc", -1}}}}},
         {apple("12345678", "iPhone"), apple("123456789", "iPhone (12345678)")},
         {{"observe_device failed; using placeholder", "err", "idevice_new returned -1"},
          {"observe_device failed; using placeholder", "err", "idevice_new returned -1"}}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake for each case starts the call counts and open handles from nothing, so one
        // case cannot hide a leak in another.
        test::FakeImobile fake;
        fake.control().scenario(c.scenario);
        // Has to exist before the listing runs, or the lines it logs would be missed.
        test::LogCapture logs;
        auto devices = imobile_list_devices(fake.api());
        // A failure on a single device must not fail the listing, so every case in the table
        // expects an answer, if only an empty one.
        ASSERT_TRUE(devices) << devices.error().display();
        EXPECT_EQ(*devices, c.devices);

        std::vector<log::Event> debug;
        for (const auto& e : logs.events())
            if (e.level == log::Level::Debug) debug.push_back(e);
        // Stops the test on a mismatch, because the loop below indexes both lists with the same
        // counter.
        ASSERT_EQ(debug.size(), c.debug.size());
        for (std::size_t i = 0; i < debug.size(); ++i) {
            EXPECT_EQ(debug[i].target, kLogTarget);
            EXPECT_EQ(debug[i].message, c.debug[i].message);
            ASSERT_NE(debug[i].field(c.debug[i].field), nullptr);
            EXPECT_EQ(*debug[i].field(c.debug[i].field), c.debug[i].value);
        }

        EXPECT_EQ(fake.control().calls("idevice_device_list_extended_free"), c.list_freed ? 1 : 0);
        // Covers the error cases as well: a client handed back together with an error code counts
        // as open until it is freed.
        EXPECT_EQ(fake.control().open_handles(), 0) << fake.control().call_log();
        // Each name handed out is released once, through the table's free.
        EXPECT_EQ(test::counted_frees(), fake.control().opened("name"));
        // Every connection gives the product's label.
        const std::string log_text = fake.control().call_log();
        EXPECT_EQ(log_text.find("lockdownd_client_new_with_handshake (null)"), std::string::npos);
        // Both kinds of connection log their label at the end of the line, so the number of
        // labelled lines must equal the number of connections. A phone that answers normally gives
        // two, one handshake and one plain client; a phone that fails to open gives none.
        EXPECT_EQ(fake.control().calls("lockdownd_client_new_with_handshake") +
                      fake.control().calls("lockdownd_client_new"),
                  [&] {
                      long long n = 0;
                      // Stepping one past each match keeps find from returning the same line
                      // forever.
                      for (std::size_t p = 0;
                           (p = log_text.find(" Kestrovan\n", p)) != std::string::npos; ++p)
                          ++n;
                      return n;
                  }());
    }
}

// Code -3 means no device and gives an empty list in the table above; -2 has to surface as an
// error naming the call and its code. With no list received, nothing is freed.
TEST(ImobileListDevices, AListCodeOtherThanNoDeviceFailsTheListing) {
    test::FakeImobile fake;
    fake.control().scenario({{"list_rc", -2}});
    auto devices = imobile_list_devices(fake.api());
    ASSERT_FALSE(devices);
    EXPECT_EQ(devices.error().display(),
              "libimobiledevice ffi error: idevice_get_device_list_extended returned -2");
    EXPECT_EQ(fake.control().calls("idevice_device_list_extended_free"), 0);
}

// By the time the release fails the devices have already been read, so the answer is kept and the
// failure shows only as a warning that carries the code.
TEST(ImobileListDevices, AFailedListReleaseIsLoggedAndTheListStillAnswered) {
    test::FakeImobile fake;
    fake.control().scenario(
        {{"list_free_rc", -1}, {"devices", {{{"udid", kUdidA}, {"name", "A"}}}}});
    test::LogCapture logs;
    auto devices = imobile_list_devices(fake.api());
    ASSERT_TRUE(devices);
    EXPECT_EQ(*devices, std::vector<DeviceInfo>{apple(kUdidA, "A")});
    auto warn =
        logs.with_message("idevice_device_list_extended_free returned non-success — leaked");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].level, log::Level::Warn);
    EXPECT_EQ(*warn[0].field("rc"), "-1");
}

TEST(ImobileListDevices, TheNameIsReadOverThePlainConnectionNeverTheHandshakeOne) {
    test::FakeImobile fake;
    fake.control().scenario(
        {{"devices", {{{"udid", kUdidA}, {"handshake_rc", -19}, {"name", "A"}}}}});
    ASSERT_TRUE(imobile_list_devices(fake.api()));
    // Comparing the whole log fixes the order as well as the calls. One idevice_new serves both
    // connections, the handshake that returned -19 leaves no client to free, and release runs
    // inward out: client, device, then list.
    EXPECT_EQ(fake.control().call_log(),
              "idevice_get_device_list_extended\n"
              "idevice_new " +
                  std::string(kUdidA) +
                  "\n"
                  "lockdownd_client_new_with_handshake Kestrovan\n"
                  "lockdownd_client_new Kestrovan\n"
                  "lockdownd_get_device_name\n"
                  "lockdownd_client_free\n"
                  "idevice_free\n"
                  "idevice_device_list_extended_free\n");
}

TEST(ImobilePairingState, AnswersTheHandshakeFlagsOrTheOpeningError) {
    struct Case {
        const char* name;
        json device;
        // Kept as std::string so it can hold a NUL. The last case passes the length 7 explicitly,
        // because building from the literal alone would stop at "abc"; its NUL sits at index 3,
        // the position the error quotes.
        std::string udid;
        // Empty when the call is expected to fail; error then holds the full text. When it has a
        // value, error is not looked at.
        std::optional<PairingState> state;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"paired", {{"udid", kUdidA}}, kUdidA, PairingState{false, false}, ""},
        {"locked",
         {{"udid", kUdidA}, {"handshake_rc", -17}},
         kUdidA,
         PairingState{true, false},
         ""},
        {"waiting for trust",
         {{"udid", kUdidA}, {"handshake_rc", -19}, {"handshake_client_on_error", true}},
         kUdidA,
         PairingState{false, true},
         ""},
        {"an unexpected code",
         {{"udid", kUdidA}, {"handshake_rc", -99}},
         kUdidA,
         PairingState{false, true},
         ""},
        {"the device cannot be opened",
         {{"udid", kUdidA}},
         kUdidB,
         std::nullopt,
         "libimobiledevice ffi error: idevice_new returned -3"},
        {"a udid with an embedded NUL",
         {{"udid", kUdidA}},
         std::string("abc\0def", 7),
         std::nullopt,
         "libimobiledevice ffi error: udid CString: nul byte found in provided data at position: "
         "3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeImobile fake;
        // The fake knows just this one device. Asking for kUdidB in the case that cannot be opened
        // therefore makes idevice_new answer -3.
        fake.control().scenario({{"devices", {c.device}}});
        auto state = imobile_pairing_state(fake.api(), c.udid);
        if (c.state) {
            ASSERT_TRUE(state) << state.error().display();
            EXPECT_EQ(*state, *c.state);
        } else {
            ASSERT_FALSE(state);
            EXPECT_EQ(state.error().display(), c.error);
        }
        EXPECT_EQ(fake.control().open_handles(), 0) << fake.control().call_log();
        EXPECT_EQ(fake.control().calls("lockdownd_client_new"), 0);  // no name is read
    }
}

TEST(ImobileBackend, ForwardsListingAndPairingToTheLoadedLibrary) {
    test::FakeImobile fake;
    fake.control().scenario(
        {{"devices", {{{"udid", kUdidA}, {"handshake_rc", -17}, {"name", "A"}}}}});
    ImobileBackend backend(fake.shared_api());
    auto devices = backend.list_devices();
    ASSERT_TRUE(devices);
    EXPECT_EQ(*devices, std::vector<DeviceInfo>{apple(kUdidA, "A", Transport::Usb, true)});
    // Pairing state comes from a handshake of its own, which meets the same -17 as the listing
    // did.
    auto state = backend.pairing_state(kUdidA);
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->locked);
}

}  // namespace
}  // namespace kv::imobile
