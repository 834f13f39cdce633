// Object properties: dates, entries, and the bulk read with its chunks, waits,
// cancellation and late answers.
#include "device/ffi/wpd/bulk.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "wpd_support.h"

namespace kv {
namespace {

using mtp::DateValue;
using mtp::ObjectValues;
using mtp::PlatformError;
using test::LogCapture;
using test::WpdRig;

// Checks how device property values become dates and object entries, and how the bulk read gathers
// such entries for many ids. The bulk tests set up files and faults on a fake phone, open it, run
// one fetch and then compare the returned map with the counters of the fake and the waits it
// recorded. Ids go out in chunks; a chunk may end, fail, time out or be cancelled, and each way
// decides differently about the chunks after it. Values arrive through a callback that shares
// ownership of the fetch state, so an answer may come after the fetch has returned.
constexpr std::int64_t k20240115_103000 = 1705314600;

TEST(WpdParseDate, ReadsEveryFormOfTheTable) {
    // File times count 100 ns steps from 1601: 133497882000000000 less 116444736000000000, divided
    // by 10000000, is 1705314600, and a part of a second is cut off. OLE dates count days with
    // 1970 at 25569, so 25569.5 gives 43200 seconds. Results of 0 or below count as not found, and
    // a huge value is held at the largest 64-bit number.
    struct Case {
        DateValue value;
        WpdDate expected;
    } cases[] = {
        {DateValue::from_text("20240115T103000.000Z"), {true, k20240115_103000}},
        {DateValue::from_text("2024-01-15T10:30:00Z"), {true, k20240115_103000}},
        {DateValue::from_text("2024/01/15 10:30:00"), {true, k20240115_103000}},
        {DateValue::from_text("  20240115T103000  "), {true, k20240115_103000}},
        {DateValue::from_text("20240115T103000ZZ"), {true, k20240115_103000}},
        {DateValue::from_text("2024-01-15T10:30:00.123+02:00"), {true, k20240115_103000}},
        {DateValue::from_text("2024-01-15T10:30:00+02:00"), {}},
        {DateValue::from_text("2024-01-15 10:30:00"), {}},
        {DateValue::from_text("2024-02-30T10:30:00"), {}},
        {DateValue::from_text("2024-02-29T00:00:00"), {true, 1709164800}},
        {DateValue::from_text("1970-01-01T00:00:00"), {}},  // 0 is not a date
        {DateValue::from_text("1969-12-31T23:59:59"), {}},
        {DateValue::from_text(""), {}},
        {DateValue::from_text("   "), {}},
        {DateValue::from_text("yesterday"), {}},
        {DateValue::from_file_time(0), {}},
        {DateValue::from_file_time(133'497'882'000'000'000ULL), {true, k20240115_103000}},
        {DateValue::from_file_time(133'497'882'009'999'999ULL), {true, k20240115_103000}},
        {DateValue::from_file_time(116'444'736'000'000'000ULL), {}},  // the epoch itself
        {DateValue::from_file_time(1), {}},
        {DateValue::from_ole_date(0.0), {}},
        {DateValue::from_ole_date(25569.5), {true, 43200}},
        {DateValue::from_ole_date(25569.0), {}},
        {DateValue::from_ole_date(std::numeric_limits<double>::infinity()), {}},
        {DateValue::from_ole_date(std::nan("")), {}},
        {DateValue::from_ole_date(-1.0), {}},
        {DateValue::from_ole_date(1e300), {true, std::numeric_limits<std::int64_t>::max()}},
        {DateValue::missing(), {}},
    };
    for (const auto& c : cases) {
        const WpdDate got = wpd_parse_date(c.value);
        // A value carries its payload in one of three members depending on its source, so all
        // three are printed to identify the failing case.
        EXPECT_EQ(got, c.expected) << c.value.text << " / " << c.value.file_time << " / "
                                   << c.value.ole_date << " -> " << got.seconds;
    }
}

TEST(WpdValuesToEntry, FillsEachFieldByItsRule) {
    ObjectValues full;
    full.name = "IMG_1";
    full.original_file_name = "IMG_1.JPG";
    full.size = 1234;
    full.kind = mtp::ObjectKind::Other;
    full.modified = DateValue::from_text("2024-01-15T10:30:00+02:00");  // not found
    // As the modification text above cannot be read, the creation date steps in: half a day after
    // 1970 began, 43200 seconds.
    full.created = DateValue::from_ole_date(25569.5);
    EXPECT_EQ(wpd_values_to_entry(full),
              (WpdObjectEntry{"IMG_1", "IMG_1.JPG", 1234, 43200, false}));

    // The fallback goes one way: a missing or empty name takes the file name, while a missing file
    // name stays empty even when a name is there.
    struct Case {
        ObjectValues values;
        WpdObjectEntry entry;
    } cases[] = {
        {ObjectValues{}, WpdObjectEntry{"", "", 0, 0, false}},
        {[] {
             ObjectValues v;
             v.original_file_name = "clip.mp4";
             v.name = "";
             return v;
         }(),
         WpdObjectEntry{"clip.mp4", "clip.mp4", 0, 0, false}},
        {[] {
             ObjectValues v;
             v.original_file_name = "a\xFF.jpg";  // not valid text: missing
             v.name = "a.jpg";
             return v;
         }(),
         WpdObjectEntry{"a.jpg", "", 0, 0, false}},
        {[] {
             ObjectValues v;
             v.original_file_name = "b.jpg";
             // An overlong UTF-8 sequence, which is not valid text, so the name counts as missing
             // and the file name replaces it.
             v.name = "\xC0\xAF";
             return v;
         }(),
         WpdObjectEntry{"b.jpg", "b.jpg", 0, 0, false}},
        {[] {
             ObjectValues v;
             v.name = "Internal storage";
             // A storage is a functional object and not a folder, but its entry is marked as a
             // container in the same way.
             v.kind = mtp::ObjectKind::FunctionalObject;
             return v;
         }(),
         WpdObjectEntry{"Internal storage", "", 0, 0, true}},
        {[] {
             ObjectValues v;
             v.name = "DCIM";
             v.kind = mtp::ObjectKind::Folder;
             // Both dates can be read here, so this row shows the order of preference: 1705314600
             // from the modification time and not 43200 from the creation date.
             v.modified = DateValue::from_file_time(133'497'882'000'000'000ULL);
             v.created = DateValue::from_ole_date(25569.5);
             return v;
         }(),
         WpdObjectEntry{"DCIM", "", 0, k20240115_103000, true}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wpd_values_to_entry(c.values), c.entry) << c.entry.object_name;
}

TEST(WpdReadObjectProperties, AnswersNothingWhenTheDeviceGivesNoValues) {
    WpdRig rig;
    const std::string s = rig.phone_storage();
    const std::string f = rig.phone().file(rig.phone().folder(s, "DCIM"), "a.jpg", "12345");
    // The fault is tied to the storage object alone, so the file read over the same open device
    // must still answer.
    rig.phone().fail_get_values(s);
    auto dev = rig.fake->open(test::kPhoneId, "Kestrovan");
    ASSERT_TRUE(dev);
    EXPECT_FALSE(wpd_read_object_properties(**dev, s));
    auto e = wpd_read_object_properties(**dev, f);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->device_file_name, "a.jpg");
    EXPECT_EQ(e->size, 5u);
}

// A phone with one folder holding `n` files; answers the file ids.
std::vector<std::string> files(WpdRig& rig, std::size_t n) {
    // The ids keep the order of creation, so ids[i] belongs to IMG_i.jpg; the tests rely on this
    // when they look up single entries.
    const std::string s = rig.phone_storage();
    const std::string dcim = rig.phone().folder(s, "DCIM");
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < n; ++i)
        ids.push_back(rig.phone().file(dcim, "IMG_" + std::to_string(i) + ".jpg", "x"));
    return ids;
}

struct Opened {
    std::unique_ptr<mtp::Device> device;
    explicit Opened(WpdRig& rig) {
        auto d = rig.fake->open(test::kPhoneId, "Kestrovan");
        // Googletest's ASSERT macros cannot be used in a constructor, so a failed open is thrown
        // and reported as a failure of the test.
        if (!d) throw std::runtime_error("open failed");
        device = std::move(*d);
    }
};

TEST(WpdBulk, ManyIdsGoOutInChunksOfAtMostAThousand) {
    WpdRig rig;
    auto ids = files(rig, 2500);
    Opened o(rig);
    auto map = wpd_bulk_fetch_properties(*o.device, ids, {}, rig.timing);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->size(), 2500u);
    // The last chunk holds the remainder: 2500 is 1000 + 1000 + 500.
    EXPECT_EQ(rig.fake->counters().bulk_sizes, (std::vector<std::size_t>{1000, 1000, 500}));
    EXPECT_EQ(map->at(ids[2499]).device_file_name, "IMG_2499.jpg");
    EXPECT_TRUE(rig.waiter->requests().empty());  // every chunk ended before the first wait
}

TEST(WpdBulk, AnEmptyListMakesNoDeviceCallAtAll) {
    WpdRig rig;
    files(rig, 3);
    Opened o(rig);
    auto map = wpd_bulk_fetch_properties(*o.device, {}, {}, rig.timing);
    ASSERT_TRUE(map);
    EXPECT_TRUE(map->empty());
    auto c = rig.fake->counters();
    // Not even the question whether the device offers bulk reads may be asked for an empty list.
    EXPECT_EQ(c.has_bulk, 0u);
    EXPECT_TRUE(c.bulk_sizes.empty());
    EXPECT_EQ(c.get_values, 0u);
}

TEST(WpdBulk, ADeviceWithoutBulkReadsAnswersAbsent) {
    WpdRig rig;
    auto ids = files(rig, 3);
    rig.phone().set_bulk(test::bulk([&](mtp::FakeBulk& b) { b.offered = false; }));
    Opened o(rig);
    // An absent result, unlike the empty map for an empty list, tells the caller that this device
    // has to be read object by object.
    EXPECT_FALSE(wpd_bulk_fetch_properties(*o.device, ids, {}, rig.timing));
    EXPECT_TRUE(rig.fake->counters().bulk_sizes.empty());
}

TEST(WpdBulk, AChunkThatFailsEndsTheFetchWithWhatArrivedSoFar) {
    WpdRig rig;
    auto ids = files(rig, 2500);
    rig.phone().set_bulk(test::bulk([&](mtp::FakeBulk& b) {
        b.start_error = PlatformError{};
        // Requests count from 0, so the first 1000 ids arrive, the second request fails and the
        // last 500 ids are never asked for.
        b.fail_at_request = 1;
    }));
    Opened o(rig);
    LogCapture logs;
    auto map = wpd_bulk_fetch_properties(*o.device, ids, {}, rig.timing);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->size(), 1000u);
    EXPECT_EQ(rig.fake->counters().bulk_sizes, (std::vector<std::size_t>{1000, 1000}));
    auto warn = logs.with_message("wpd bulk: chunk failed; per-object fallback fills the rest");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].level, log::Level::Warn);
    EXPECT_EQ(warn[0].target, "kestrovan_lib::device::ffi::wpd::bulk");
    EXPECT_TRUE(warn[0].fields.empty());
}

TEST(WpdBulk, ARequestThatNeverEndsWarnsOncePerChunkAndKeepsWhatArrived) {
    WpdRig rig;
    auto ids = files(rig, 1500);
    rig.phone().set_bulk(test::bulk([&](mtp::FakeBulk& b) {
        b.never_end = true;
        // One id from each of the two chunks is withheld, which leaves 1498 of 1500 entries and
        // shows that values are kept from both although neither request ended.
        b.omit = {ids[0], ids[1200]};
    }));
    Opened o(rig);
    LogCapture logs;
    auto map = wpd_bulk_fetch_properties(*o.device, ids, {}, rig.timing);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->size(), 1498u);
    EXPECT_FALSE(map->count(ids[0]));
    EXPECT_EQ(logs.count("wpd bulk: batch timed out; cancelling and falling back"), 2u);
    EXPECT_EQ(rig.fake->counters().bulk_cancels, 2u);
    const auto waits = rig.waiter->requests();
    // Two chunks of 480 waits each; at 250 ms a wait, one chunk is given up after 120 seconds. The
    // waiter of the rig only records them. Unlike a failed chunk, one that timed out does not stop
    // the next from being sent.
    EXPECT_EQ(waits.size(), 960u);
    EXPECT_TRUE(std::all_of(waits.begin(), waits.end(), [](Millis m) { return m == Millis(250); }));
}

TEST(WpdBulk, CancellationDuringAWaitReturnsWithinOneSlice) {
    WpdRig rig;
    auto ids = files(rig, 1500);
    rig.phone().set_bulk(test::bulk([&](mtp::FakeBulk& b) {
        b.never_end = true;
        b.batch = 100;
    }));
    Opened o(rig);
    std::stop_source stop;
    rig.waiter->on_wait([&](std::size_t index, Millis) {
        // Waits count from 0, so the stop comes during the fourth one and the recorded list must
        // end there.
        if (index == 3) stop.request_stop();
    });
    LogCapture logs;
    auto map = wpd_bulk_fetch_properties(*o.device, ids, stop.get_token(), rig.timing);
    ASSERT_TRUE(map);
    EXPECT_EQ(rig.waiter->requests().size(), 4u);  // the slice in which it fired, no more
    EXPECT_EQ(map->size(), 1000u);                 // what the first chunk delivered
    auto c = rig.fake->counters();
    // The remaining 500 ids are not sent once the stop was requested, and the open request is
    // cancelled without the time-out warning.
    EXPECT_EQ(c.bulk_sizes, std::vector<std::size_t>{1000});
    EXPECT_EQ(c.bulk_cancels, 1u);
    EXPECT_EQ(logs.count("wpd bulk: batch timed out; cancelling and falling back"), 0u);
}

TEST(WpdBulk, AValueSetWithoutAUsableIdIsLeftOutAndTheLaterOfTwoStays) {
    WpdRig rig;
    auto ids = files(rig, 2);
    ObjectValues no_id;
    no_id.name = "ghost.jpg";
    ObjectValues empty_id = no_id;
    empty_id.id = "";
    ObjectValues bad_id = no_id;
    bad_id.id = "o\xFF";
    ObjectValues later;
    // Shares its id with a file that is delivered normally, so the map must hold one entry for it
    // with these newer names.
    later.id = ids[0];
    later.name = "renamed.jpg";
    later.original_file_name = "renamed.jpg";
    rig.phone().set_bulk(test::bulk([&](mtp::FakeBulk& b) {
        b.extra = {no_id, empty_id, bad_id, later};
    }));
    Opened o(rig);
    auto map = wpd_bulk_fetch_properties(*o.device, ids, {}, rig.timing);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->size(), 2u);
    EXPECT_EQ(map->at(ids[0]).device_file_name, "renamed.jpg");
    EXPECT_EQ(map->at(ids[1]).device_file_name, "IMG_1.jpg");
}

TEST(WpdBulk, AnswersFromTheDevicesOwnThreadAreJoined) {
    WpdRig rig;
    // Has to be set before the fetch, which is handed the timing; the recording waiter would not
    // give the other thread real time to answer.
    rig.timing.waiter = system_waiter();  // really wait for the other thread's answer
    auto ids = files(rig, 1234);
    rig.phone().set_bulk(test::bulk([&](mtp::FakeBulk& b) {
        b.from_thread = true;
        b.batch = 7;
    }));
    Opened o(rig);
    auto map = wpd_bulk_fetch_properties(*o.device, ids, {}, rig.timing);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->size(), 1234u);
    // The fake's threads must be finished before the rig is destroyed at the end of the test.
    rig.fake->join_threads();
}

// Run under AddressSanitizer too: the answer arrives after the fetch let go
// of everything it held.
TEST(WpdBulk, ALateAnswerAfterCancelTouchesNoFreedMemory) {
    WpdRig rig;
    auto ids = files(rig, 1200);
    rig.phone().set_bulk(test::bulk([&](mtp::FakeBulk& b) { b.late_after_cancel = true; }));
    Opened o(rig);
    std::stop_source stop;
    rig.waiter->on_wait([&](std::size_t index, Millis) {
        if (index == 0) stop.request_stop();
    });
    auto map = wpd_bulk_fetch_properties(*o.device, ids, stop.get_token(), rig.timing);
    ASSERT_TRUE(map);
    EXPECT_TRUE(map->empty());
    // And the timed-out request of a second fetch, cancelled the same way.
    rig.waiter->on_wait({});
    // This fetch has no stop token, so it ends by time-out; together with the stopped one that
    // makes two cancelled requests whose answers are still held back.
    auto map2 = wpd_bulk_fetch_properties(
        *o.device, std::vector<std::string>(ids.begin(), ids.begin() + 10), {}, rig.timing);
    ASSERT_TRUE(map2);
    EXPECT_TRUE(map2->empty());
    EXPECT_EQ(rig.fake->counters().bulk_cancels, 2u);
    EXPECT_EQ(rig.fake->deliver_late(), 2u);  // both answers land in released state
    // Late values may reach the shared state of a fetch but not the map it has already returned.
    EXPECT_TRUE(map->empty());
}

TEST(WpdBulk, TheCallbackKeepsItsStateAliveAfterTheFetchDroppedIt) {
    auto state = std::make_shared<BulkFetchState>();
    std::weak_ptr<BulkFetchState> watch = state;
    auto callback = std::make_shared<BulkPropertiesCallback>(state);
    // From here on the callback is the sole owner of the state, as it is when a fetch returns
    // before the device has answered.
    state.reset();
    ASSERT_FALSE(watch.expired());
    ObjectValues v;
    v.id = "o1";
    std::thread t([&] {
        callback->on_values({v});
        callback->on_end();
    });
    t.join();
    {
        // The lock is itself an owner, so it lives in its own block; otherwise the state could not
        // expire when the callback is dropped below.
        auto alive = watch.lock();
        ASSERT_NE(alive, nullptr);
        EXPECT_EQ(alive->entries.size(), 1u);
        EXPECT_TRUE(alive->done);
    }
    callback.reset();
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace kv
