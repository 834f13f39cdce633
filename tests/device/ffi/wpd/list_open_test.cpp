// The device list, opening, the open thread and refresh of the portable-device backend.
#include <gtest/gtest.h>

#include "device/ffi/wpd/download.h"
#include "device/ffi/wpd/scan.h"
#include "wpd_support.h"

namespace kv {
namespace {

using mtp::PlatformError;
using mtp::RawText;
using test::LogCapture;
using test::WpdRig;

// Trailing whitespace, line ends included, is cut from the description while leading spaces stay.
// The code is padded to eight uppercase hex digits, so 0x2a reads 0x0000002A. It stands in
// parentheses after a description and bare when the trimmed description is empty.
TEST(WpdErrorText, IsTheDescriptionAndTheCodeOrTheCodeAlone) {
    struct Case {
        PlatformError e;
        std::string text;
    } cases[] = {
        {{0x80004005, "Unspecified error"}, "Unspecified error (0x80004005)"},
        {{0x80070005, "Access is denied.\r\n \t"}, "Access is denied. (0x80070005)"},
        {{0x8000FFFF, ""}, "0x8000FFFF"},
        {{0x8000ffff, " \n"}, "0x8000FFFF"},
        {{0, ""}, "0x00000000"},
        {{0x2a, "  lead kept"}, "  lead kept (0x0000002A)"},
    };
    for (const auto& c : cases) EXPECT_EQ(wpd_error_text(c.e), c.text) << c.text;
}

// With no ids to look at, the single list call is the whole cost; asking for names or opening
// devices would be work done for nothing on each poll.
TEST(WpdList, AnEmptyIdListAnswersAtOnceWithoutAnyNameOrOpenCall) {
    WpdRig rig;
    auto devices = rig.backend->list_devices();
    ASSERT_TRUE(devices);
    EXPECT_TRUE(devices->empty());
    auto c = rig.fake->counters();
    EXPECT_EQ(c.list_ids, 1u);
    EXPECT_EQ(c.friendly_name, 0u);
    EXPECT_EQ(c.open, 0u);
}

// Listing has two steps that can fail, getting the manager and then asking for the ids, and each
// has its own prefix. A failed manager stops the call before any ids are requested.
TEST(WpdList, ListingFailuresGiveTheirTexts) {
    {
        WpdRig rig;
        rig.fake->set_manager_error(PlatformError{0x80040154, "Class not registered"});
        auto r = rig.backend->list_devices();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, DeviceError::Kind::Ffi);
        EXPECT_EQ(r.error().text, "wpd manager: Class not registered (0x80040154)");
        // The display text of the Ffi kind puts the same libimobiledevice prefix before wpd errors
        // too, so the "wpd" part of the text is what tells them apart.
        EXPECT_EQ(r.error().display(),
                  "libimobiledevice ffi error: wpd manager: Class not registered (0x80040154)");
        EXPECT_EQ(rig.fake->counters().list_ids, 0u);
    }
    {
        WpdRig rig;
        rig.fake->set_list_error(PlatformError{0x8007001F, ""});
        auto r = rig.backend->list_devices();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, DeviceError::Kind::Ffi);
        EXPECT_EQ(r.error().text, "wpd GetDevices: 0x8007001F");
    }
}

// A name is cut at its first NUL and only then tested for blankness, so "Cam\0era" gives "Cam"
// while "\0Camera" becomes empty and falls back to "MTP Device". Unicode spaces count as blank,
// but spaces around a real name are kept. A byte that is not valid UTF-8 turns into U+FFFD instead
// of losing the name. The explicit length 7 is needed because a plain literal would end at the
// NUL.
TEST(WpdList, NamesAreKeptAsReadAndABlankOneIsMtpDevice) {
    struct Case {
        RawText raw;
        std::string name;
    } cases[] = {
        {std::string("Pixel 7"), "Pixel 7"},
        {std::string("  Pixel 7 "), "  Pixel 7 "},
        {std::string(""), "MTP Device"},
        {std::string(" \t "), "MTP Device"},
        {std::string("\xE3\x80\x80"), "MTP Device"},  // ideographic space
        {std::nullopt, "MTP Device"},
        {std::string("Cam\0era", 7), "Cam"},
        {std::string("\0Camera", 7), "MTP Device"},
        {std::string("Gal\xFFxy"), "Gal\xEF\xBF\xBDxy"},
    };
    int n = 0;
    for (const auto& c : cases) {
        WpdRig rig;
        rig.fake->add_device("usb#vid_04e8&pid_6860#N" + std::to_string(n++), c.raw);
        auto devices = rig.backend->list_devices();
        ASSERT_TRUE(devices);
        ASSERT_EQ(devices->size(), 1u);
        EXPECT_EQ((*devices)[0].name, c.name);
    }
}

// Names are repaired but ids are not: an altered id could no longer be used to open the device. Of
// six listed ids four are dropped: a missing one, one where C3 is not followed by a continuation
// byte, an empty one and one with a NUL inside. The other two keep their order.
TEST(WpdList, AnIdThatIsNotValidTextIsSkippedAndTheOthersAreKept) {
    WpdRig rig;
    rig.fake->add_device("usb#vid_18d1&pid_4ee1#A", std::string("A phone"));
    rig.fake->add_device("usb#vid_2717&pid_ff48#B", std::string("B phone"));
    rig.fake->set_listed_ids({std::nullopt, std::string("usb#vid_18d1&pid_4ee1#A"),
                              std::string("usb#vid_\xC3\x28"), std::string(""),
                              std::string("bad\0id", 6), std::string("usb#vid_2717&pid_ff48#B")});
    LogCapture logs;
    auto devices = rig.backend->list_devices();
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->size(), 2u);
    const DeviceInfo& a = (*devices)[0];
    EXPECT_EQ(a.id, "usb#vid_18d1&pid_4ee1#A");
    EXPECT_EQ(a.name, "A phone");
    EXPECT_EQ(a.kind, DeviceKind::Phone);
    EXPECT_EQ(a.source, DeviceSource::Mtp);
    EXPECT_EQ(a.transport, Transport::Usb);
    EXPECT_EQ(a.connection_status, ConnectionStatus::Connected);
    EXPECT_FALSE(a.is_locked);
    EXPECT_FALSE(a.requires_user_trust);
    EXPECT_EQ((*devices)[1].id, "usb#vid_2717&pid_ff48#B");
    // Names are asked for only after the id has passed, so six ids lead to two name calls.
    EXPECT_EQ(rig.fake->counters().friendly_name, 2u);
    EXPECT_EQ(rig.fake->counters().open, 0u);
    auto lines = logs.with_message("wpd: enumerated MTP devices");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Debug);
    EXPECT_EQ(lines[0].target, "kestrovan_lib::device::ffi::wpd");
    // The count is of the devices kept, not of the ids the platform listed.
    EXPECT_EQ(*lines[0].field("count"), "2");
    // Nothing is logged about the skipped ids.
    EXPECT_EQ(logs.events().size(), 1u);
}

// The id passed in need not be known, since the refresh applies to the platform's whole list.
// Cached object ids and the scanned mark both have to survive it; the entry is put in beforehand
// to prove that.
TEST(WpdRefresh, RefreshesThePlatformListAndLeavesTheCacheAlone) {
    WpdRig rig;
    rig.backend->cache().insert("dev", {{"DCIM/a.jpg", "o1"}});
    rig.backend->cache().mark_scanned("dev");
    LogCapture logs;
    ASSERT_TRUE(rig.backend->refresh_device_list("never-seen-id"));
    EXPECT_EQ(rig.fake->counters().refresh, 1u);
    EXPECT_EQ(logs.count("wpd: refreshed device list (session reset)"), 1u);
    EXPECT_EQ(rig.backend->cache().object_id("dev", "DCIM/a.jpg"), "o1");
    EXPECT_TRUE(rig.backend->cache().scanned("dev"));
    EXPECT_EQ(rig.backend->cache().size(), 1u);
}

// The "(reset)" in the manager text separates this failure from the same one during listing, which
// reads "wpd manager: ".
TEST(WpdRefresh, FailuresGiveTheirTexts) {
    {
        WpdRig rig;
        rig.fake->set_manager_error(PlatformError{0x80004005, "no manager"});
        auto r = rig.backend->refresh_device_list("x");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "wpd manager (reset): no manager (0x80004005)");
    }
    {
        WpdRig rig;
        rig.fake->set_refresh_error(PlatformError{0x80070015, "The device is not ready."});
        auto r = rig.backend->refresh_device_list("x");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, DeviceError::Kind::Ffi);
        EXPECT_EQ(r.error().text, "wpd RefreshDeviceList: The device is not ready. (0x80070015)");
    }
}

// Storage and pairing answer with default values for any id, whether connected, unknown or empty,
// without looking the device up.
TEST(WpdBackend, SmallOperationsTouchNoDevice) {
    WpdRig rig;
    rig.phone_storage();
    for (const std::string& id :
         {std::string(test::kPhoneId), std::string("not-connected"), std::string()}) {
        auto info = rig.backend->get_storage_info(id);
        ASSERT_TRUE(info);
        EXPECT_EQ(*info, StorageInfo{});
        auto pairing = rig.backend->pairing_state(id);
        ASSERT_TRUE(pairing);
        EXPECT_EQ(*pairing, PairingState{});
    }
    EXPECT_EQ(rig.backend->name(), "wpd");
    EXPECT_EQ(rig.backend->description(), "wpd");
    auto c = rig.fake->counters();
    // The counters are unsigned, so a sum of zero means that each of them is zero.
    EXPECT_EQ(c.manager + c.open + c.list_ids + c.enum_children, 0u);
}

// Even the manager is not fetched until an operation needs it, so building the service costs no
// platform call. A null platform is reported as an error from the factory, before a backend
// exists.
TEST(WpdBackend, ConstructionOpensNothingAndNeedsAPlatform) {
    auto fake = std::make_shared<mtp::FakePortableDevices>();
    auto b = new_wpd_backend(fake);
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)->cache().size(), 0u);
    EXPECT_EQ(fake->counters().manager + fake->counters().open, 0u);
    auto none = new_wpd_backend(nullptr);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, DeviceError::Kind::Ffi);
}

TEST(WpdOpen, AnnouncesTheProgramAsKestrovan) {
    WpdRig rig;
    rig.phone_storage();
    ASSERT_TRUE(rig.backend->enumerate_dcim(test::kPhoneId, {}, {}));
    EXPECT_EQ(rig.fake->last_client_name(), "Kestrovan");
    EXPECT_EQ(rig.fake->counters().released, 1u);  // released before answering
}

// How each operation reports a device that does not open.
TEST(WpdOpen, FailuresGiveEachOperationsText) {
    const PlatformError other{0x80070490, "Element not found."};
    // The busy error is worded for the user: its text appears without the hex code that other
    // errors get appended.
    const PlatformError busy{mtp::kDeviceBusy,
                             "device busy (held by another program such as the file manager)"};
    const std::string busy_text = std::string("MTP device ") + test::kPhoneId +
                                  " unavailable: device busy (held by another program such as "
                                  "the file manager)";
    // Listing and walking share one wording, while a download has its own. An ordinary failure is
    // Ffi with "wpd open: " for the first two but DeviceGone for a download; a busy device is
    // DeviceGone with the same text everywhere.
    struct Case {
        PlatformError error;
        DeviceError::Kind list_kind;
        std::string list_text;
        DeviceError::Kind download_kind;
        std::string download_text;
    } cases[] = {
        {other, DeviceError::Kind::Ffi, "wpd open: Element not found. (0x80070490)",
         DeviceError::Kind::DeviceGone,
         std::string("MTP device ") + test::kPhoneId +
             " unavailable: Element not found. (0x80070490)"},
        {busy, DeviceError::Kind::DeviceGone, busy_text, DeviceError::Kind::DeviceGone, busy_text},
    };
    for (const auto& c : cases) {
        WpdRig rig;
        rig.waiter->set_mode(FakeWaiter::Mode::UntilNotified);
        rig.phone_storage();
        rig.phone().set_open_error(c.error);
        test::TempDir dir;
        test::WalkSink sink(dir.path());

        auto listing = rig.backend->enumerate_dcim(test::kPhoneId, {}, {});
        ASSERT_FALSE(listing);
        EXPECT_EQ(listing.error().kind, c.list_kind);
        EXPECT_EQ(listing.error().text, c.list_text);

        auto walk = rig.backend->stream_transfer(test::kPhoneId, {}, sink);
        ASSERT_FALSE(walk);
        EXPECT_EQ(walk.error().kind, c.list_kind);
        EXPECT_EQ(walk.error().text, c.list_text);
        // A failed open reaches the caller through the return value alone; the sink hears of
        // neither files nor errors.
        EXPECT_TRUE(sink.calls().empty());

        auto download =
            rig.backend->download_file(test::kPhoneId, "DCIM/a.jpg", dir / "a.jpg", {}, {});
        ASSERT_FALSE(download);
        EXPECT_EQ(download.error().kind, c.download_kind);
        EXPECT_EQ(download.error().text, c.download_text);
        // Nothing may be cached for a device that did not open, or a later call could take the
        // phone for one already walked.
        EXPECT_EQ(rig.backend->cache().size(), 0u);
    }
}

// The closed gate holds the opening thread while the limit passes on the fake clock, so the caller
// returns first. When the gate opens, the thread has a device nobody waits for and must release it
// itself, or the phone would stay held.
TEST(WpdOpenThread, AnOpenThatFinishesAfterTheCallerGaveUpReleasesTheDevice) {
    WpdRig rig;
    const std::string storage = rig.phone_storage();
    rig.phone().file(rig.phone().folder(storage, "DCIM"), "a.jpg", "abc");
    rig.fake->close_open_gate();
    test::TempDir dir;
    LogCapture logs;

    auto r = rig.backend->download_file(test::kPhoneId, "DCIM/a.jpg", dir / "a.jpg", {}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DeviceError::Kind::DeviceStalled);
    EXPECT_EQ(r.error().text,
              "MTP open timed out after 20s — device dropped or not in File Transfer mode");
    // The whole limit was waited for (on the fake clock), in one wait.
    ASSERT_EQ(rig.waiter->requests().size(), 1u);
    EXPECT_EQ(rig.waiter->requests()[0], Millis(20'000));
    EXPECT_EQ(logs.count("wpd dbg: download_file -> open_device"), 1u);
    // This line is logged only after a successful open, so its absence shows that the caller gave
    // up before reaching the content.
    EXPECT_EQ(logs.count("wpd dbg: open ok -> Content()"), 0u);

    // The device answers late: the thread releases what it opened.
    rig.fake->open_open_gate();
    // The release happens on the other thread, so the test has to wait for it before reading the
    // counters; reading them straight away would be a race.
    ASSERT_TRUE(rig.fake->wait_released(1));
    auto c = rig.fake->counters();
    EXPECT_EQ(c.opened, 1u);
    EXPECT_EQ(c.released, 1u);
    EXPECT_EQ(c.enum_children, 0u);
    EXPECT_FALSE(std::filesystem::exists(dir / "a.jpg"));
    EXPECT_FALSE(std::filesystem::exists(dir / "a.jpg.part"));
}

TEST(WpdOpenThread, TheLimitComesFromTheTimingRecord) {
    WpdRig rig;
    rig.timing.open_limit = Millis(5'000);
    // The backend is built again after the limit is changed, so that it is certain to work with
    // the new timing record.
    rig.backend = std::make_unique<WpdBackend>(rig.fake, rig.timing);
    rig.phone_storage();
    rig.fake->close_open_gate();
    test::TempDir dir;
    auto r = rig.backend->download_file(test::kPhoneId, "DCIM/a.jpg", dir / "a.jpg", {}, {});
    ASSERT_FALSE(r);
    // The text follows the configured limit, 5,000 ms shown as 5s, and is not a fixed sentence
    // with 20s in it.
    EXPECT_EQ(r.error().text,
              "MTP open timed out after 5s — device dropped or not in File Transfer mode");
    EXPECT_EQ(rig.waiter->requests(), std::vector<Millis>{Millis(5'000)});
    // The opening thread is still blocked at the gate; it is let through and waited for so that it
    // is done before the rig goes away.
    rig.fake->open_open_gate();
    ASSERT_TRUE(rig.fake->wait_released(1));
}

// If the opening thread ends without an answer, the caller gets an empty result at once and not
// after the 20 seconds. The empty request list proves that no timed wait was even started.
TEST(WpdOpenChannel, ASenderThatEndsWithoutSendingEndsTheWaitAtOnce) {
    WpdRig rig;
    // Moving an end into a variable local to the block destroys it at the closing brace, which is
    // how its side of the channel is seen to leave.
    auto [sender, receiver] = WpdOpenChannel::make();
    { auto gone = std::move(sender); }
    EXPECT_FALSE(receiver.receive_for(Millis(20'000), rig.timing).has_value());
    EXPECT_TRUE(rig.waiter->requests().empty());
}

// The other half of the late open: send() answers false when nobody can receive, and the device
// handed to it is released on the spot.
TEST(WpdOpenChannel, AMessageSentAfterTheReceiverLeftIsDroppedBySender) {
    WpdRig rig;
    rig.phone_storage();
    auto [sender, receiver] = WpdOpenChannel::make();
    { auto gone = std::move(receiver); }
    // Opened directly on the fake, without the backend or its thread, to have a device whose
    // release is counted.
    auto device = rig.fake->open(test::kPhoneId, "Kestrovan");
    ASSERT_TRUE(device);
    EXPECT_FALSE(sender.send(std::move(*device)));
    EXPECT_EQ(rig.fake->counters().released, 1u);
}

}  // namespace
}  // namespace kv
