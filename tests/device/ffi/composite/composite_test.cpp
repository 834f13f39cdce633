/*
 * Checks how a composite backend spreads device calls over its members, using fake backends that
 * record the operation and id they receive. A test sets what the fakes answer, wraps them in a
 * CompositeBackend with one entry per member, and then compares both the composite's result and
 * the fakes' records. Routing strips the prefix from an id on the way in, and listing puts it back
 * on the way out, so the two directions have to agree. The last tests cover the no-op backend,
 * first alone and then as the member that takes ids without a prefix.
 */
#include "device/ffi/composite/composite.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/ffi/composite/noop.h"
#include "device/helpers.h"
#include "mock/device/fake_backend.h"
#include "mock/device/recording_sinks.h"
#include "support/support.h"

namespace kv {
namespace {

using test::FakeBackend;

// The fakes are held by shared_ptr and entries() copies the pointers, so a test can still change a
// fake, or read what it received, after the composite has been built over it.
struct Members {
    std::shared_ptr<FakeBackend> apple = std::make_shared<FakeBackend>("libimobiledevice");
    std::shared_ptr<FakeBackend> storage = std::make_shared<FakeBackend>("storage");
    std::shared_ptr<FakeBackend> wpd = std::make_shared<FakeBackend>("wpd");

    // The order of the entries is part of what is tested, since listings and descriptions follow
    // it. The entry with no prefix takes the ids that carry no known prefix. Passing false drops
    // the "mtp:" entry, which leaves such ids without a member.
    std::vector<BackendEntry> entries(bool with_wpd = true) const {
        std::vector<BackendEntry> e = {
            {apple, std::nullopt, DeviceSource::Ios},
            {storage, std::string("vol:"), DeviceSource::Storage},
        };
        if (with_wpd) e.push_back({wpd, std::string("mtp:"), DeviceSource::Mtp});
        return e;
    }
};

// The failing case is marked by an empty member and not by an empty local_id, because the bare id
// "vol:" does reach storage, with nothing left after its prefix.
struct RouteCase {
    std::string id;
    bool with_wpd;
    std::string member;    // name of the member reached; empty: NotConnected
    std::string local_id;  // the id it received
};

TEST(CompositeRouting, SendsEachIdToTheMemberOfItsPrefixInTheMembersForm) {
    // A prefix counts only when it matches exactly, in case and with its colon: "VOL:1234" and
    // "vol" go whole to the member without a prefix. "mtp:X" without the wpd member is an error
    // instead and does not fall through to that member, which would take it for one of its own
    // ids.
    const std::vector<RouteCase> cases = {
        {"vol:00001A2B", true, "storage", "00001A2B"},
        {"vol:", true, "storage", ""},
        {"mtp:X", true, "wpd", "X"},
        {"mtp:usb#vid_04e8&pid_6860#R58M", true, "wpd", "usb#vid_04e8&pid_6860#R58M"},
        {"00008030-001A2B3C4D5E", true, "libimobiledevice", "00008030-001A2B3C4D5E"},
        {"VOL:1234", true, "libimobiledevice", "VOL:1234"},
        {"Mtp:abc", true, "libimobiledevice", "Mtp:abc"},
        {"vol", true, "libimobiledevice", "vol"},
        {"ab", true, "libimobiledevice", "ab"},
        {"", true, "libimobiledevice", ""},
        {"mtp:X", false, "", ""},
        {"vol:00001A2B", false, "storage", "00001A2B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + (c.with_wpd ? " (with wpd)" : " (no wpd)"));
        // Fresh fakes per case keep the records of earlier cases out of the count below.
        Members m;
        CompositeBackend composite(m.entries(c.with_wpd));
        auto listed = composite.enumerate_dcim(c.id, {}, nullptr);
        std::vector<std::pair<std::string, std::string>> seen;
        // Collecting from the three fakes together shows both that the right member was called and
        // that no other one was called as well.
        for (auto* b : {m.apple.get(), m.storage.get(), m.wpd.get()})
            for (auto& [op, id] : b->received()) seen.emplace_back(b->name(), id);
        if (c.member.empty()) {
            ASSERT_FALSE(listed);
            EXPECT_TRUE(listed.error().is(DeviceError::Kind::NotConnected));
            EXPECT_EQ(listed.error().display(), "device " + c.id + " not connected");
            EXPECT_TRUE(seen.empty());
        } else {
            EXPECT_TRUE(listed);
            // This has to stop the test on a mismatch, as seen[0] is read next.
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].first, c.member);
            EXPECT_EQ(seen[0].second, c.local_id);
        }
    }
}

TEST(CompositeRouting, EveryRoutedOperationReachesTheMemberAndAnswersItsResultUnchanged) {
    Members m;
    m.storage->set_files({test::fake_device_file("DCIM/100CAM/IMG_1.JPG", "abc")});
    StorageInfo figures;
    figures.total_data_capacity = 1000;
    m.storage->set_storage_info(figures);
    m.apple->set_pairing_states({PairingState{true, false}});
    CompositeBackend composite(m.entries());
    test::TempDir tmp;

    auto pairing = composite.pairing_state("UDID1");
    ASSERT_TRUE(pairing);
    EXPECT_TRUE(pairing->locked);
    auto storage = composite.get_storage_info("vol:00001A2B");
    ASSERT_TRUE(storage);
    EXPECT_EQ(*storage, figures);
    auto bytes = composite.download_file("vol:00001A2B", "DCIM/100CAM/IMG_1.JPG", tmp / "out.jpg",
                                         nullptr, {});
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, 3u);
    EXPECT_EQ(test::read_file(tmp / "out.jpg"), "abc");
    test::RecordingTransferSink sink(tmp.path());
    EXPECT_TRUE(composite.stream_transfer("vol:00001A2B", {}, sink));
    EXPECT_TRUE(composite.refresh_device_list("mtp:X"));
    // The fake is changed after the composite was built and after the same figures were read once.
    // The new answer must come through, so the composite has to ask the member again and may not
    // keep the earlier result.
    m.storage->set_storage_info(fail(DeviceError::device_gone("volume removed")));
    auto missing = composite.get_storage_info("vol:00001A2B");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "device disconnected: volume removed");

    using Calls = std::vector<std::pair<std::string, std::string>>;
    // "UDID1" has no prefix and arrives as it was given.
    EXPECT_EQ(m.apple->received(), (Calls{{"pairing_state", "UDID1"}}));
    // The ids arrive without "vol:". The call that failed is recorded too, which makes
    // get_storage_info appear twice.
    EXPECT_EQ(m.storage->received(), (Calls{{"get_storage_info", "00001A2B"},
                                            {"download_file", "00001A2B"},
                                            {"stream_transfer", "00001A2B"},
                                            {"get_storage_info", "00001A2B"}}));
    EXPECT_EQ(m.wpd->received(), (Calls{{"refresh_device_list", "X"}}));
}

TEST(CompositeRouting, AnMtpIdWithoutAPortableDeviceMemberFailsEveryRoutedOperation) {
    Members m;
    CompositeBackend composite(m.entries(false));
    test::TempDir tmp;
    test::RecordingTransferSink sink(tmp.path());
    // The message carries the id as the caller wrote it, with "mtp:", and not the shortened "abc"
    // a member would have been given.
    const std::string expected = "device mtp:abc not connected";
    EXPECT_EQ(composite.enumerate_dcim("mtp:abc", {}, nullptr).error().display(), expected);
    EXPECT_EQ(composite.pairing_state("mtp:abc").error().display(), expected);
    EXPECT_EQ(composite.download_file("mtp:abc", "a", tmp / "a", nullptr, {}).error().display(),
              expected);
    EXPECT_EQ(composite.get_storage_info("mtp:abc").error().display(), expected);
    EXPECT_EQ(composite.stream_transfer("mtp:abc", {}, sink).error().display(), expected);
    EXPECT_EQ(composite.refresh_device_list("mtp:abc").error().display(), expected);
    // The empty records prove that the calls were refused before reaching a member. Otherwise the
    // apple fake, which takes ids without a known prefix, could have answered for a device that is
    // not its own.
    EXPECT_TRUE(m.apple->received().empty());
    EXPECT_TRUE(m.storage->received().empty());
    EXPECT_TRUE(sink.calls().empty());
}

TEST(CompositeListing, PrefixesIdsAndListsAppleThenVolumesThenPortableDevices) {
    Members m;
    // The fakes are filled in the reverse of the expected order, so the order of the result can
    // come only from the entries.
    m.wpd->set_devices({test::device("usb#vid_04e8&pid_6860#R58M", "Galaxy")});
    m.storage->set_devices(
        {test::device("00001A2B", "Card (sdb1)"), test::device("1234ABCD", "B")});
    m.apple->set_devices({test::device("00008030-AAAA", "iPhone")});
    CompositeBackend composite(m.entries());
    auto listed = composite.list_devices();
    ASSERT_TRUE(listed);
    std::vector<std::string> ids;
    for (const auto& d : *listed) ids.push_back(d.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"00008030-AAAA", "vol:00001A2B", "vol:1234ABCD",
                                             "mtp:usb#vid_04e8&pid_6860#R58M"}));
    // Only the id changes.
    auto expected = test::device("vol:00001A2B", "Card (sdb1)");
    EXPECT_EQ((*listed)[1], expected);
}

TEST(CompositeListing, DropsAppleDevicesSeenThroughThePortableDeviceMemberInAnyCase) {
    test::LogCapture capture;
    Members m;
    m.apple->set_devices({test::device("00008030-AAAA", "iPhone")});
    // The first two ids differ in case as well as in their last digits, and both must go. The
    // third has another vendor id and stays.
    m.wpd->set_devices({test::device("usb#vid_05ac&pid_12a8#0000", "Apple iPhone"),
                        test::device("USB#VID_05AC&PID_12A8#0001", "Apple iPhone"),
                        test::device("usb#vid_04e8&pid_6860#R58M", "Galaxy")});
    // A volume whose id happens to contain the text is not filtered.
    m.storage->set_devices({test::device("vid_05ac", "Odd volume")});
    CompositeBackend composite(m.entries());
    auto listed = composite.list_devices();
    ASSERT_TRUE(listed);
    std::vector<std::string> ids;
    for (const auto& d : *listed) ids.push_back(d.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"00008030-AAAA", "vol:vid_05ac",
                                             "mtp:usb#vid_04e8&pid_6860#R58M"}));
    // The logged ids are in the member's own form, without "mtp:", and keep their original case
    // although the comparison ignores it.
    EXPECT_EQ(test::log_lines(capture, test::kCompositeTarget),
              (std::vector<std::string>{
                  "DEBUG composite: skipping Apple device seen via MTP (handled by iOS backend) "
                  "id=usb#vid_05ac&pid_12a8#0000",
                  "DEBUG composite: skipping Apple device seen via MTP (handled by iOS backend) "
                  "id=USB#VID_05AC&PID_12A8#0001"}));
}

TEST(CompositeListing, AFailingMemberIsSkippedWithOneWarningAndTheOthersAreListed) {
    test::LogCapture capture;
    Members m;
    m.apple->set_devices({test::device("00008030-AAAA", "iPhone")});
    // The custom text comes back in the warning below as "io: mountinfo unreadable", so the log
    // tells the reason and not just which member failed.
    m.storage->fail_list_devices(DeviceError::from_io(io_error_custom("mountinfo unreadable")));
    m.wpd->set_devices({test::device("usb#vid_04e8&pid_6860#R58M", "Galaxy")});
    CompositeBackend composite(m.entries());
    // The second round shows that a failure does not shut the member out: it is asked again on the
    // next listing, and that listing succeeds as well.
    for (int call = 0; call < 2; ++call) {
        auto listed = composite.list_devices();
        ASSERT_TRUE(listed);
        ASSERT_EQ(listed->size(), 2u);
        EXPECT_EQ((*listed)[0].id, "00008030-AAAA");
        EXPECT_EQ((*listed)[1].id, "mtp:usb#vid_04e8&pid_6860#R58M");
    }
    const std::string warn =
        "WARN list_devices failed for one backend; skipping it this poll backend=storage "
        "error=io: mountinfo unreadable";
    EXPECT_EQ(test::log_lines(capture, test::kCompositeTarget),
              (std::vector<std::string>{warn, warn}));  // one per listing call
}

TEST(CompositeBackend, NamesItselfAndDescribesItsMembers) {
    Members m;
    CompositeBackend all(m.entries());
    EXPECT_EQ(all.name(), "composite");
    // The members' names are joined with "; " in the order of the entries, while the composite's
    // own name stays fixed.
    EXPECT_EQ(all.description(), "libimobiledevice; storage; wpd");
    // composite_description works on a plain list of entries, so the text can be had without
    // building a composite.
    std::vector<BackendEntry> fallback = {
        {std::make_shared<NoopBackend>(), std::nullopt, DeviceSource::Ios},
        {m.storage, std::string("vol:"), DeviceSource::Storage}};
    EXPECT_EQ(composite_description(fallback), "noop; storage");
}

TEST(NoopBackend, ListsNothingAndRefusesDownloadsAndStorageFigures) {
    NoopBackend noop;
    test::TempDir tmp;
    test::RecordingTransferSink sink(tmp.path());
    auto devices = noop.list_devices();
    ASSERT_TRUE(devices);
    EXPECT_TRUE(devices->empty());
    // Queries that can be answered with "nothing there" succeed with empty values, so a caller
    // that polls or scans sees no error. Operations that would have to deliver real data fail with
    // the text below.
    auto files = noop.enumerate_dcim("UDID", {}, nullptr);
    ASSERT_TRUE(files);
    EXPECT_TRUE(files->empty());
    auto pairing = noop.pairing_state("UDID");
    ASSERT_TRUE(pairing);
    EXPECT_EQ(*pairing, (PairingState{false, false}));
    const std::string not_bundled = "libimobiledevice support is not bundled in this build";
    EXPECT_EQ(
        noop.download_file("UDID", "DCIM/a.jpg", tmp / "a.jpg", nullptr, {}).error().display(),
        not_bundled);
    // The refusal must come before the local file is created, or an empty file would be left
    // looking like a finished copy.
    EXPECT_FALSE(std::filesystem::exists(tmp / "a.jpg"));
    EXPECT_EQ(noop.get_storage_info("UDID").error().display(), not_bundled);
    EXPECT_TRUE(noop.stream_transfer("UDID", {}, sink));
    EXPECT_TRUE(sink.calls().empty());
    EXPECT_TRUE(noop.refresh_device_list("UDID"));
    EXPECT_EQ(noop.name(), "noop");
    EXPECT_EQ(noop.description(), "noop");
}

TEST(CompositeRouting, ABareUdidReachesTheStandByBackendWhenTheAppleLibrariesAreMissing) {
    Members m;
    // Here the no-op backend holds the place of the entry without a prefix. A plain UDID therefore
    // gets a clear "not bundled" error, where an id with no member at all would be reported as not
    // connected.
    std::vector<BackendEntry> entries = {
        {std::make_shared<NoopBackend>(), std::nullopt, DeviceSource::Ios},
        {m.storage, std::string("vol:"), DeviceSource::Storage}};
    CompositeBackend composite(std::move(entries));
    test::TempDir tmp;
    EXPECT_TRUE(composite.download_file("UDID", "a", tmp / "a", nullptr, {})
                    .error()
                    .is(DeviceError::Kind::FfiNotBundled));
    EXPECT_TRUE(composite.get_storage_info("UDID").error().is(DeviceError::Kind::FfiNotBundled));
    EXPECT_TRUE(composite.enumerate_dcim("UDID", {}, nullptr)->empty());
    EXPECT_EQ(*composite.pairing_state("UDID"), (PairingState{false, false}));
    test::RecordingTransferSink sink(tmp.path());
    EXPECT_TRUE(composite.stream_transfer("UDID", {}, sink));
    // Storage is in the list but must stay untouched, since "UDID" does not begin with "vol:".
    EXPECT_TRUE(m.storage->received().empty());
}

}  // namespace
}  // namespace kv
