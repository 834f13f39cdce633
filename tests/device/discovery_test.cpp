/*
 * Runs DeviceService on fake backends and compares exact log lines, sink calls and the remembered
 * record. One script of listings is replayed through a single service, so each discovery is judged
 * against the record left by the one before it. Other tests check when notices go out relative to
 * the record update, what a failed listing leaves behind, and how a replaced sink takes over. The
 * last groups use discovery to fill the record from which resolve_device_key rebuilds a device,
 * and check the composite backend that new_device_service assembles from its parts.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "device/helpers.h"
#include "device/service.h"
#include "mock/device/fake_backend.h"
#include "mock/device/recording_sinks.h"
#include "support/support.h"

namespace kv {
namespace {

using test::device;
using Lines = std::vector<std::string>;

// The ids sort as A, C, V, while the script lists V before C. A report in sorted order would
// therefore fail against the expected change[A,V,C].
const std::string A = "00008030-AAAA";
const std::string C = "00008030-CCCC";
const std::string V = "vol:00001A2B";

// A step has no meaning alone: log and sink hold only what differs from the record left by the
// step before.
struct DiscoveryStep {
    std::string title;
    // The complete answer of the backend, not a difference. A device left out of it counts as
    // disconnected.
    std::vector<DeviceInfo> listing;
    Lines log;   // lines of the service's target, in order
    Lines sink;  // sink calls, in order (with a sink set)
};

// The steps must stay in this order, since each expected line names the old value. A device writes
// at most one line per discovery: a status change hides a rename, and a rename hides a transport
// change. The record still takes every new value, which is why the same list is silent the next
// time. Locked outranks needs-trust, so a device with both flags has the status locked, and adding
// the trust flag to a locked device is no change.
std::vector<DiscoveryStep> discovery_script() {
    // A device arriving with both flags raises needs_trust and then locked. A device already known
    // raises only the notice of its new status, and a return to ready raises none. The change call
    // comes last and appears once for each discovery that altered something, however many devices
    // were involved.
    return {
        {"first discovery of two devices",
         {device(A, "iPhone"), device(V, "Card (sdb1)")},
         {"INFO device connected udid=" + A + " name=iPhone transport=usb status=ready",
          "INFO device connected udid=" + V + " name=Card (sdb1) transport=usb status=ready"},
         {"change[" + A + "," + V + "]"}},
        {"the same list again", {device(A, "iPhone"), device(V, "Card (sdb1)")}, {}, {}},
        {"ready to locked",
         {device(A, "iPhone", true), device(V, "Card (sdb1)")},
         {"INFO device status changed udid=" + A + " name=iPhone from=ready to=locked"},
         {"locked(" + A + ",iPhone)", "change[" + A + "," + V + "]"}},
        {"locked and now also needing trust keeps the status locked",
         {device(A, "iPhone", true, true), device(V, "Card (sdb1)")},
         {},
         {}},
        {"locked to needs-trust",
         {device(A, "iPhone", false, true), device(V, "Card (sdb1)")},
         {"INFO device status changed udid=" + A + " name=iPhone from=locked to=needs-trust"},
         {"needs_trust(" + A + ",iPhone)", "change[" + A + "," + V + "]"}},
        {"needs-trust to locked with trust still required raises only the lock",
         {device(A, "iPhone", true, true), device(V, "Card (sdb1)")},
         {"INFO device status changed udid=" + A + " name=iPhone from=needs-trust to=locked"},
         {"locked(" + A + ",iPhone)", "change[" + A + "," + V + "]"}},
        {"a device locked and needing trust on arrival",
         {device(A, "iPhone", true, true), device(V, "Card (sdb1)"), device(C, "iPad", true, true)},
         {"INFO device connected udid=" + C + " name=iPad transport=usb status=locked"},
         {"needs_trust(" + C + ",iPad)", "locked(" + C + ",iPad)",
          "change[" + A + "," + V + "," + C + "]"}},
        {"a rename together with a transport change logs only the rename",
         {device(A, "iPhone", true, true),
          device(V, "Card 2 (sdb1)", false, false, Transport::Unknown),
          device(C, "iPad", true, true)},
         {"INFO device renamed udid=" + V + " from=Card (sdb1) to=Card 2 (sdb1)"},
         {"change[" + A + "," + V + "," + C + "]"}},
        {"both unchanged the next time",
         {device(A, "iPhone", true, true),
          device(V, "Card 2 (sdb1)", false, false, Transport::Unknown),
          device(C, "iPad", true, true)},
         {},
         {}},
        {"a transport change alone",
         {device(A, "iPhone", true, true), device(V, "Card 2 (sdb1)"),
          device(C, "iPad", true, true)},
         {"INFO device transport changed udid=" + V + " from=unknown to=usb"},
         {"change[" + A + "," + V + "," + C + "]"}},
        {"a status change with a new name logs only the status",
         {device(A, "Anna's iPhone"), device(V, "Card 2 (sdb1)"), device(C, "iPad", true, true)},
         {"INFO device status changed udid=" + A + " name=Anna's iPhone from=locked to=ready"},
         {"change[" + A + "," + V + "," + C + "]"}},
        {"the stored record took the new name",
         {device(A, "Anna's iPhone"), device(V, "Card 2 (sdb1)"), device(C, "iPad", true, true)},
         {},
         {}},
        {"two devices leave",
         {device(V, "Card 2 (sdb1)")},
         {"INFO device disconnected udid=" + A + " name=Anna's iPhone",
          "INFO device disconnected udid=" + C + " name=iPad"},
         {"change[" + V + "]"}},
        {"the last device leaves",
         {},
         {"INFO device disconnected udid=" + V + " name=Card 2 (sdb1)"},
         {"change[]"}},
        {"nothing again", {}, {}, {}},
    };
}

// Replays the whole script on one service, because a new service per step would see every device
// as a first arrival.
void run_script(bool with_sink) {
    auto backend = std::make_shared<test::FakeBackend>();
    DeviceService service(backend);
    // The sink exists even when it is not attached, so the run without one can check that it stays
    // empty.
    auto sink = std::make_shared<test::RecordingEventSink>();
    if (with_sink) service.set_event_sink(sink);
    for (const auto& step : discovery_script()) {
        SCOPED_TRACE(step.title);
        // Capture and sink start empty in each step, so lines of earlier steps cannot satisfy or
        // spoil the comparison.
        test::LogCapture capture;
        sink->clear();
        backend->set_devices(step.listing);
        auto answered = service.discover_devices();
        // A fatal assertion returns from this function and so skips the remaining steps, which
        // would otherwise be compared with a record that this step failed to produce.
        ASSERT_TRUE(answered);
        EXPECT_EQ(*answered, step.listing);  // the list is answered even when nothing changed
        EXPECT_EQ(test::log_lines(capture, test::kServiceTarget), step.log);
        EXPECT_EQ(sink->texts(), with_sink ? step.sink : Lines{});
        // Equal sizes show that departed devices are dropped from the record. This holds because
        // no listing in the script repeats an id.
        EXPECT_EQ(service.last_seen().size(), step.listing.size());
    }
}

TEST(Discovery, ScriptedListingsGiveTheExactLogLinesAndSinkCalls) {
    run_script(true);
}

// Both runs share the same expected log lines, so logging must not depend on a sink being set.
TEST(Discovery, WithoutASinkTheSameLinesAreWrittenAndNothingIsReported) {
    run_script(false);
}

// The text form of a change call shows only ids. Here the recorded DeviceInfo values are compared
// whole, so a lost flag or name would be noticed.
TEST(Discovery, DeviceChangeCarriesTheWholeListAsDiscovered) {
    auto backend = std::make_shared<test::FakeBackend>();
    DeviceService service(backend);
    auto sink = std::make_shared<test::RecordingEventSink>();
    service.set_event_sink(sink);
    const std::vector<DeviceInfo> listing = {device(A, "iPhone", false, true),
                                             device(V, "Card (sdb1)")};
    backend->set_devices(listing);
    ASSERT_TRUE(service.discover_devices());
    auto calls = sink->calls();
    // One notice for the device that needs trust, then the change. The count is fatal because the
    // lines below index into calls.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, test::RecordingEventSink::Kind::NeedsTrust);
    EXPECT_EQ(calls[0].notice, (DeviceNotice{A, "iPhone"}));
    EXPECT_EQ(calls[1].kind, test::RecordingEventSink::Kind::Change);
    EXPECT_EQ(calls[1].devices, listing);
}

TEST(Discovery, NoticesAreSentAfterTheRecordIsReplacedAndItsLockReleased) {
    auto backend = std::make_shared<test::FakeBackend>();
    // The callback below captures this pointer by reference. A copy kept in the sink would form an
    // ownership cycle, as the service holds the sink.
    auto service = std::make_shared<DeviceService>(backend);
    auto sink = std::make_shared<test::RecordingEventSink>();
    service->set_event_sink(sink);
    std::vector<std::string> seen_status;
    // The sink reads the record back from inside the notice: it would block
    // forever if the notice were sent while the record's lock is held, and it
    // sees the new status because the record was replaced first.
    sink->on_call([&](const test::RecordingEventSink::Call& call) {
        // The change call also reaches this callback, and the filter keeps it from adding a second
        // entry.
        if (call.kind == test::RecordingEventSink::Kind::Locked)
            seen_status.push_back(service->last_seen().at(call.notice.udid).status);
    });
    // The device is first recorded as ready, which raises no lock notice. The second listing then
    // moves it to locked, so a stale record would yield "ready" here.
    backend->set_devices({device(A, "iPhone")});
    ASSERT_TRUE(service->discover_devices());
    backend->set_devices({device(A, "iPhone", true)});
    ASSERT_TRUE(service->discover_devices());
    EXPECT_EQ(seen_status, (std::vector<std::string>{"locked"}));
}

// The backend's name is set because it appears in the error line as backend=storage.
TEST(Discovery, AFailedListingIsLoggedAnsweredAndChangesNothing) {
    auto backend = std::make_shared<test::FakeBackend>("storage");
    DeviceService service(backend);
    auto sink = std::make_shared<test::RecordingEventSink>();
    service.set_event_sink(sink);
    backend->set_devices({device(V, "Card (sdb1)")});
    ASSERT_TRUE(service.discover_devices());
    // Drops the change call of the first discovery, so that whatever the sink holds later was
    // caused by the failure or the retry.
    sink->clear();

    test::LogCapture capture;
    backend->fail_list_devices(DeviceError::from_io(io_error_custom("mountinfo unreadable")));
    auto failed = service.discover_devices();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "io: mountinfo unreadable");
    EXPECT_EQ(
        test::log_lines(capture, test::kServiceTarget),
        (Lines{"ERROR device discovery failed backend=storage error=io: mountinfo unreadable"}));
    EXPECT_TRUE(sink->texts().empty());
    EXPECT_EQ(service.last_seen_name(V), "Card (sdb1)");

    // The record is the one before the failure: the same list is no change.
    capture.clear();
    // Only the planned failure is removed. The listing set before it still stands, so the retry
    // answers the same card as the first discovery.
    backend->fail_list_devices(std::nullopt);
    ASSERT_TRUE(service.discover_devices());
    EXPECT_TRUE(test::log_lines(capture, test::kServiceTarget).empty());
    EXPECT_TRUE(sink->texts().empty());
}

TEST(Discovery, AReplacedSinkGetsTheLaterReports) {
    auto backend = std::make_shared<test::FakeBackend>();
    DeviceService service(backend);
    auto first = std::make_shared<test::RecordingEventSink>();
    auto second = std::make_shared<test::RecordingEventSink>();
    service.set_event_sink(first);
    backend->set_devices({device(A, "iPhone")});
    ASSERT_TRUE(service.discover_devices());
    service.set_event_sink(second);
    // The device was recorded while the first sink was set. The second sink receives change[] for
    // its departure, so replacing a sink does not reset the record.
    backend->set_devices({});
    ASSERT_TRUE(service.discover_devices());
    EXPECT_EQ(first->texts(), (Lines{"change[" + A + "]"}));
    EXPECT_EQ(second->texts(), (Lines{"change[]"}));
    // The local variable is the only owner left; a reference kept by the service would make the
    // count 2.
    EXPECT_EQ(first.use_count(), 1);  // the service let go of it
}

struct ResolveCase {
    std::string id;
    DeviceKind kind;
    DeviceSource source;
};

// The prefix alone decides kind and source: "vol:" gives storage, "mtp:" an MTP phone and anything
// else an iOS phone. The match is case-sensitive, so "VOL:1234" counts as iOS, and "ab" covers an
// id shorter than a prefix.
TEST(ResolveDeviceKey, BuildsTheDeviceFromTheRememberedNameAndTheIdsPrefix) {
    const std::vector<ResolveCase> cases = {
        {"vol:00001A2B", DeviceKind::Storage, DeviceSource::Storage},
        {"mtp:usb#vid_04e8&pid_6860#R58M", DeviceKind::Phone, DeviceSource::Mtp},
        {"00008030-AAAA", DeviceKind::Phone, DeviceSource::Ios},
        {"VOL:1234", DeviceKind::Phone, DeviceSource::Ios},
        {"Mtp:abc", DeviceKind::Phone, DeviceSource::Ios},
        {"ab", DeviceKind::Phone, DeviceSource::Ios},
    };
    auto backend = std::make_shared<test::FakeBackend>();
    DeviceService service(backend);
    std::vector<DeviceInfo> listing;
    for (const auto& c : cases) {
        // The listed devices differ from the expected result in lock, trust, transport, kind and
        // connection status. A resolver that returned the discovered device itself would fail;
        // only the name is carried over.
        auto d = device(c.id, "Name of " + c.id, true, true, Transport::Wireless);
        d.kind = DeviceKind::Camera;
        d.connection_status = ConnectionStatus::Unknown;
        listing.push_back(d);
    }
    backend->set_devices(listing);
    ASSERT_TRUE(service.discover_devices());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto info = resolve_device_key(service, c.id);
        ASSERT_TRUE(info);
        DeviceInfo expected;
        expected.id = c.id;
        expected.name = "Name of " + c.id;
        expected.kind = c.kind;
        expected.source = c.source;
        expected.transport = Transport::Usb;
        expected.connection_status = ConnectionStatus::Connected;
        expected.is_locked = false;
        expected.requires_user_trust = false;
        EXPECT_EQ(*info, expected);
    }
}

// The error line belongs to the commands target, and the service target must stay silent. The
// capture starts after discovery, so the connection line is not counted.
TEST(ResolveDeviceKey, AnIdTheLatestDiscoveryDidNotListFailsWithNotConnectedAndOneErrorLine) {
    auto backend = std::make_shared<test::FakeBackend>();
    DeviceService service(backend);
    backend->set_devices({device("vol:00001A2B", "Card")});
    ASSERT_TRUE(service.discover_devices());
    test::LogCapture capture;
    // Ids are compared exactly: another letter case is another id.
    auto info = resolve_device_key(service, "vol:00001a2b");
    ASSERT_FALSE(info);
    EXPECT_TRUE(info.error().is(DeviceError::Kind::NotConnected));
    EXPECT_EQ(info.error().display(), "device vol:00001a2b not connected");
    EXPECT_EQ(test::log_lines(capture, test::kCommandsTarget),
              (Lines{"ERROR udid not in last_seen cache udid=vol:00001a2b"}));
    EXPECT_TRUE(test::log_lines(capture, test::kServiceTarget).empty());
}

// The two flags choose between a working backend and a failure. Storage has no flag because it is
// given in both cases.
struct ConstructionCase {
    std::string title;
    bool apple;
    bool wpd;
    Lines log;
};

// The two optional members are treated differently when they fail. A failed Apple part leaves
// "noop" in its place, while a failed wpd part is left out, giving "noop; storage". The err field
// shows the error's debug form, Ffi("..."), not its display text.
TEST(NewDeviceService, BuildsTheCompositeFromTheGivenMembersAndLogsWhatItChose) {
    const std::vector<ConstructionCase> cases = {
        {"all members",
         true,
         true,
         {"DEBUG iOS backend: real libimobiledevice backend=libimobiledevice",
          "DEBUG DeviceService composite backends backends=libimobiledevice; storage; wpd"}},
        {"no Apple libraries and no portable devices",
         false,
         false,
         {"DEBUG libimobiledevice unavailable; iOS backend is no-op err=Ffi(\"dlopen "
          "libimobiledevice-1.0.so.6: not found\")",
          "DEBUG WPD backend unavailable; Android/MTP disabled err=Ffi(\"no portable-device "
          "layer\")",
          "DEBUG DeviceService composite backends backends=noop; storage"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        test::LogCapture capture;
        DeviceServiceParts parts;
        auto apple = std::make_shared<test::FakeBackend>("libimobiledevice");
        auto storage = std::make_shared<test::FakeBackend>("storage");
        auto wpd = std::make_shared<test::FakeBackend>("wpd");
        // The fakes use bare ids. The composite adds the prefix, so the storage id 00001A2B is
        // listed as vol:00001A2B, while the Apple id passes through unchanged.
        apple->set_devices({device("UDID1", "iPhone")});
        storage->set_devices({device("00001A2B", "Card")});
        wpd->set_devices({device("usb#vid_04e8&pid_6860#R58M", "Galaxy")});
        if (c.apple)
            parts.apple = std::shared_ptr<DeviceBackend>(apple);
        else
            parts.apple = fail(DeviceError::ffi("dlopen libimobiledevice-1.0.so.6: not found"));
        parts.storage = storage;
        if (c.wpd)
            parts.wpd = std::shared_ptr<DeviceBackend>(wpd);
        else
            parts.wpd = fail(DeviceError::ffi("no portable-device layer"));
        auto service = new_device_service(std::move(parts));
        EXPECT_EQ(test::log_lines(capture, test::kServiceTarget), c.log);
        EXPECT_EQ(service->backend()->name(), "composite");
        // Building opened no device.
        EXPECT_EQ(apple->counts().list_devices + storage->counts().list_devices +
                      wpd->counts().list_devices,
                  0u);

        // The listing keeps the order Apple, storage, wpd. The no-op backend contributes no device
        // and does not make the whole discovery fail.
        auto listed = service->discover_devices();
        ASSERT_TRUE(listed);
        std::vector<std::string> ids;
        for (const auto& d : *listed) ids.push_back(d.id);
        std::vector<std::string> expected;
        if (c.apple) expected.push_back("UDID1");
        expected.push_back("vol:00001A2B");
        if (c.wpd) expected.push_back("mtp:usb#vid_04e8&pid_6860#R58M");
        EXPECT_EQ(ids, expected);
        test::TempDir tmp;
        // An id without a prefix is routed to the Apple slot. With the no-op backend there, the
        // call reaches an error that says the library is not bundled.
        auto download = service->download_file_device("UDID1", "a", tmp / "a");
        if (!c.apple) {
            ASSERT_FALSE(download);
            EXPECT_TRUE(download.error().is(DeviceError::Kind::FfiNotBundled));
        }
    }
}

// Here both optional parts hold a value, but that value is a null pointer. Checking only for an
// error would put null into the composite, so a null Apple part must become "noop" and a null wpd
// part must be left out.
TEST(NewDeviceService, ANullAppleHandleFallsBackToTheStandByBackend) {
    test::LogCapture capture;
    DeviceServiceParts parts;
    parts.apple = std::shared_ptr<DeviceBackend>();
    parts.storage = std::make_shared<test::FakeBackend>("storage");
    parts.wpd = std::shared_ptr<DeviceBackend>();
    auto service = new_device_service(std::move(parts));
    EXPECT_EQ(service->backend()->description(), "noop; storage");
}

}  // namespace
}  // namespace kv
