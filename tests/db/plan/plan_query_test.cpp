/*
 * Checks how a transfer plan is chosen, sorted and totalled from the catalogue. The filter and
 * comparison tests call their functions directly on records built in memory, while the fixture
 * tests write rows to a catalogue and run the whole query. There, add stores the assets,
 * for_device starts a request that the test then changes, plan runs it, and guids reduces the
 * answer to names in plan order. Creation time is the first sort key, so the expected lists run in
 * ascending time.
 */
#include "db/plan/plan_query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/asset_store.h"
#include "db/db_test_util.h"
#include "support/support.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::Catalogue;

// The id, device, guid and filename are fixed, so two records differ in nothing but the arguments
// until a test changes a field.
AssetRecord record(std::int64_t created_at, std::int64_t bytes, MediaType type,
                   std::optional<std::string> relative_path) {
    AssetRecord a;
    a.id = 1;
    a.device_id = "dev";
    a.asset_guid = "g";
    a.filename = "IMG.JPG";
    a.created_at = created_at;
    a.bytes = bytes;
    a.media_type = type;
    a.relative_path = std::move(relative_path);
    return a;
}

struct Plan : ::testing::Test {
    Catalogue cat;

    void SetUp() override {
        cat.exec("INSERT INTO devices VALUES ('dev', 'Phone', 1), ('other', 'Other', 2);");
    }

    // Gives back the id of the stored row, which the tests need for asset_ids and for transfer
    // records. A failed write marks the test as failed and answers -1.
    std::int64_t add(const std::string& guid, std::int64_t created_at, std::int64_t bytes = 100,
                     MediaType type = MediaType::Photo,
                     std::optional<std::string> relative_path = "DCIM/100APPLE",
                     const std::string& filename = "IMG.JPG", const std::string& device = "dev") {
        NewAsset a;
        a.device_id = device;
        a.asset_guid = guid;
        a.filename = filename;
        a.bytes = bytes;
        a.created_at = created_at;
        a.media_type = type;
        a.relative_path = std::move(relative_path);
        return cat.with([&](sqlite::Connection& c) {
            auto stored = upsert_asset(c, a);
            EXPECT_TRUE(stored) << stored.error().display();
            return stored ? stored->id : -1;
        });
    }

    // A failed query is recorded and turned into an empty plan, so the caller's own checks still
    // run without reading a missing value.
    TransferPlan plan(const TransferPlanRequest& request) {
        auto p = plan_candidates_query(*cat.db, request);
        EXPECT_TRUE(p) << p.error().display();
        EXPECT_FALSE(cat.db->is_poisoned());
        return p ? *p : TransferPlan{};
    }

    static TransferPlanRequest for_device(std::string id = "dev") {
        TransferPlanRequest r;
        r.device_id = std::move(id);
        return r;
    }

    static std::vector<std::string> guids(const TransferPlan& p) {
        std::vector<std::string> out;
        for (const auto& i : p.items) out.push_back(i.asset.asset_guid);
        return out;
    }
};

TEST(PlanFilters, EachRuleAndItsBounds) {
    using M = MediaType;
    auto with = [](auto change) {
        TransferPlanFilters f;
        change(f);
        return f;
    };
    // Both ends belong to the range: 100 and 200 are kept, 99 and 201 are not.
    const auto range = with([](auto& f) {
        f.date_range = std::pair<std::int64_t, std::int64_t>{100, 200};
    });
    const auto min10 = with([](auto& f) { f.minimum_bytes = 10; });
    const auto max10 = with([](auto& f) { f.maximum_bytes = 10; });
    const auto videos = with([](auto& f) { f.media_types = {M::Video}; });
    // A prefix matches whole path components: DCIM/100APPLE takes itself and DCIM/100APPLE/x, but
    // not DCIM/100APPLE2, where the name goes on without a slash.
    const auto apple = with([](auto& f) { f.album_prefixes = {"DCIM/100APPLE"}; });
    const auto dcim_slash = with([](auto& f) { f.album_prefixes = {"DCIM/"}; });
    // Accepts a path that is present, even an empty one, but an asset without a relative path
    // still fails the rule.
    const auto empty_prefix = with([](auto& f) { f.album_prefixes = {""}; });
    const auto two_prefixes = with([](auto& f) { f.album_prefixes = {"Camera", "DCIM/101"}; });
    struct Case {
        const char* name;
        TransferPlanFilters filters;
        AssetRecord asset;
        bool kept;
    } cases[] = {
        {"no rule", {}, record(-5, 0, M::Unknown, std::nullopt), true},
        {"date 99", range, record(99, 1, M::Photo, "a"), false},
        {"date 100", range, record(100, 1, M::Photo, "a"), true},
        {"date 200", range, record(200, 1, M::Photo, "a"), true},
        {"date 201", range, record(201, 1, M::Photo, "a"), false},
        {"min 9 bytes", min10, record(0, 9, M::Photo, "a"), false},
        {"min 10 bytes", min10, record(0, 10, M::Photo, "a"), true},
        {"max 10 bytes", max10, record(0, 10, M::Photo, "a"), true},
        {"max 11 bytes", max10, record(0, 11, M::Photo, "a"), false},
        {"videos only: a photo", videos, record(0, 1, M::Photo, "a"), false},
        {"videos only: a video", videos, record(0, 1, M::Video, "a"), true},
        {"prefix equal", apple, record(0, 1, M::Photo, "DCIM/100APPLE"), true},
        {"prefix then slash", apple, record(0, 1, M::Photo, "DCIM/100APPLE/x"), true},
        {"prefix then more name", apple, record(0, 1, M::Photo, "DCIM/100APPLE2"), false},
        {"prefix in other case", apple, record(0, 1, M::Photo, "dcim/100apple"), false},
        {"prefix, no relative path", apple, record(0, 1, M::Photo, std::nullopt), false},
        {"prefix ending in slash: below", dcim_slash, record(0, 1, M::Photo, "DCIM/x"), true},
        {"prefix ending in slash: itself", dcim_slash, record(0, 1, M::Photo, "DCIM"), false},
        {"empty prefix", empty_prefix, record(0, 1, M::Photo, "anything/at/all"), true},
        {"empty prefix, empty path", empty_prefix, record(0, 1, M::Photo, ""), true},
        {"empty prefix, no relative path", empty_prefix, record(0, 1, M::Photo, std::nullopt),
         false},
        {"second of two prefixes", two_prefixes, record(0, 1, M::Photo, "DCIM/101/b"), true},
        {"none of two prefixes", two_prefixes, record(0, 1, M::Photo, "DCIM/102"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(asset_matches_filters(c.filters, c.asset), c.kept) << c.name;
}

// The keys are tried in turn: creation time, relative path with a missing one first, filename,
// guid, id.
TEST(PlanOrder, TiesAreBrokenByPathNameGuidAndId) {
    auto a = record(5, 1, MediaType::Photo, std::nullopt);
    auto b = record(5, 1, MediaType::Photo, "A");
    EXPECT_TRUE(compare_plan_assets(a, b));
    EXPECT_FALSE(compare_plan_assets(b, a));

    auto g1 = record(5, 1, MediaType::Photo, "A");
    auto g2 = g1;
    g1.asset_guid = "guid-1";
    g2.asset_guid = "guid-2";
    EXPECT_TRUE(compare_plan_assets(g1, g2));

    auto short_name = g1;
    auto long_name = g1;
    short_name.filename = "IMG";
    long_name.filename = "IMG_1";
    // The guid now favours long_name, guid-0 before guid-1, so the check passes only if the
    // filename is compared first. IMG precedes IMG_1 because it is a prefix of it.
    long_name.asset_guid = "guid-0";
    EXPECT_TRUE(compare_plan_assets(short_name, long_name));

    auto id1 = g1;
    auto id2 = g1;
    id2.id = 2;
    EXPECT_TRUE(compare_plan_assets(id1, id2));
    // An asset must not come before itself; standard sorting needs this strictness.
    EXPECT_FALSE(compare_plan_assets(id1, id1));

    auto earlier = record(-1, 1, MediaType::Photo, "Z");
    EXPECT_TRUE(compare_plan_assets(earlier, a));
}

TEST_F(Plan, ADeviceWithoutIndexedAssetsAnswersTheEmptyPlanWithItsId) {
    add("x", 1);
    auto p = plan(for_device("never-indexed"));
    EXPECT_EQ(p.device_id, "never-indexed");
    EXPECT_TRUE(p.items.empty());
    EXPECT_EQ(p.total_bytes, 0);
}

TEST_F(Plan, TheDeviceIdIsABoundValueNotSqlText) {
    add("x", 1);
    add("y", 1, 100, MediaType::Photo, "DCIM", "IMG.JPG", "other");
    // Spliced into the SQL, the first text would select every device, and as a LIKE pattern dev%
    // would match dev. Bound and compared as plain values, they name no device.
    for (const char* id : {"dev' OR '1'='1", "dev\"; DROP TABLE assets; --", "%", "dev%"}) {
        auto p = plan(for_device(id));
        EXPECT_TRUE(p.items.empty()) << id;
    }
    EXPECT_EQ(guids(plan(for_device())), std::vector<std::string>{"x"});
}

TEST_F(Plan, FiltersAreAppliedInTheQuery) {
    add("early", 99);
    add("first", 100, 10, MediaType::Video, "DCIM/100APPLE/sub");
    add("last", 200, 11);
    add("late", 201);
    add("elsewhere", 150, 12, MediaType::Photo, "DCIM/100APPLE2");
    auto r = for_device();
    r.filters.date_range = std::pair<std::int64_t, std::int64_t>{100, 200};
    r.filters.album_prefixes = {"DCIM/100APPLE"};
    // The total is 10 bytes for first plus 11 for last. The assets early and late miss the dates
    // by one, and elsewhere has a valid date but lies in a folder that merely starts with the same
    // text.
    auto p = plan(r);
    EXPECT_EQ(guids(p), (std::vector<std::string>{"first", "last"}));
    EXPECT_EQ(p.total_bytes, 21);
}

TEST_F(Plan, EmptyFilesAndUnknownKindsNeverAppear) {
    add("empty", 1, 0);
    add("unknown", 2, 50, MediaType::Unknown);
    add("photo", 3, 50);
    auto open = for_device();
    EXPECT_EQ(guids(plan(open)), std::vector<std::string>{"photo"});
    auto asked = for_device();
    // The filters ask for unknown kinds and for sizes from 0, yet photo alone comes back: a
    // request does not switch these two rules off.
    asked.filters.media_types = {MediaType::Unknown, MediaType::Photo};
    asked.filters.minimum_bytes = 0;
    EXPECT_EQ(guids(plan(asked)), std::vector<std::string>{"photo"});
}

TEST_F(Plan, AssetIdsNarrowThePlanAndAnEmptySetAppliesNoRule) {
    auto a = add("a", 1);
    add("b", 2);
    auto foreign = add("f", 3, 100, MediaType::Photo, "DCIM", "IMG.JPG", "other");

    auto none = for_device();
    // A set that is present but empty is treated like no set, not as a wish for nothing.
    none.asset_ids = std::set<std::int64_t>{};
    EXPECT_EQ(guids(plan(none)), (std::vector<std::string>{"a", "b"}));

    auto one = for_device();
    // No stored asset has the id 999; it is passed over without an error.
    one.asset_ids = std::set<std::int64_t>{a, 999};
    EXPECT_EQ(guids(plan(one)), std::vector<std::string>{"a"});

    auto other_device = for_device();
    // The id exists, but the device rule still applies beside the id rule, so a foreign asset
    // stays out of the plan.
    other_device.asset_ids = std::set<std::int64_t>{foreign};
    EXPECT_TRUE(plan(other_device).items.empty());
}

TEST_F(Plan, TheOrderIsStableWhateverOrderTheRowsWereWritten) {
    // Written in the reverse of the plan's order.
    add("z-guid", 10, 1, MediaType::Photo, "B", "b.jpg");
    add("b-guid", 5, 1, MediaType::Photo, "A", "same.jpg");
    add("a-guid", 5, 1, MediaType::Photo, "A", "same.jpg");
    // By its name, zzz.jpg would sort last among the rows of time 5, but the missing path is
    // compared before the name and puts it first.
    add("no-path", 5, 1, MediaType::Photo, std::nullopt, "zzz.jpg");
    add("first", 1, 1, MediaType::Video, "Z", "z.mov");
    auto p = plan(for_device());
    EXPECT_EQ(guids(p),
              (std::vector<std::string>{"first", "no-path", "a-guid", "b-guid", "z-guid"}));
    for (std::size_t i = 0; i < p.items.size(); ++i) EXPECT_EQ(p.items[i].order_index, i);
}

TEST_F(Plan, TheLimitCutsTheSortedPlanAndTheTotalCountsOnlyWhatIsKept) {
    add("c", 3, 300);
    add("a", 1, 100);
    add("b", 2, 200);
    struct Case {
        // No limit and a limit of 0 differ: the first keeps all 600 bytes, the second nothing.
        // With 2, the plan keeps a and b, 100 + 200 = 300, although c was written first, so the
        // cut follows the sort.
        std::optional<std::uint64_t> limit;
        std::vector<std::string> guids;
        std::int64_t total;
    } cases[] = {
        {std::nullopt, {"a", "b", "c"}, 600},
        {0, {}, 0},
        {2, {"a", "b"}, 300},
        {3, {"a", "b", "c"}, 600},
        {1000, {"a", "b", "c"}, 600},
    };
    for (const auto& c : cases) {
        auto r = for_device();
        r.limit = c.limit;
        auto p = plan(r);
        EXPECT_EQ(guids(p), c.guids);
        EXPECT_EQ(p.total_bytes, c.total);
        EXPECT_EQ(p.device_id, "dev");
    }
}

TEST_F(Plan, VerifiedEarlierCopiesAreLeftOutUnlessAskedFor) {
    test::TempDir root;
    fs::create_directories(root / "2024" / "05");
    test::write_file(root / "2024" / "05" / "a.jpg", "a");
    test::write_file(root / "b.jpg", "b");
    // This file exists beside the root, so climbs-out stays in the plan because its path leaves
    // the root, not because the file is missing.
    test::write_file(root.path().parent_path() / (root.path().filename().string() + "-outside.jpg"),
                     "o");
    const std::string outside = "../" + root.path().filename().string() + "-outside.jpg";

    struct Row {
        const char* guid;
        const char* status;
        int verified;
        std::optional<std::string> dest_path;
    };
    // A copy counts when the status is verified or skipped, the verified flag is set and, with a
    // destination given, dest_path names an existing file inside it. Each row from the third on
    // breaks one of these conditions.
    const Row rows[] = {
        {"verified-present", "verified", 1, "2024/05/a.jpg"},
        {"skipped-present", "skipped", 1, "b.jpg"},
        {"verified-missing", "verified", 1, "2024/05/gone.jpg"},
        {"not-verified", "verified", 0, "b.jpg"},
        {"failed", "failed", 1, "b.jpg"},
        {"no-dest-path", "verified", 1, std::nullopt},
        {"climbs-out", "verified", 1, outside},
        {"no-component", "verified", 1, "///"},
    };
    std::int64_t t = 0;
    for (const auto& row : rows) {
        // Rising times make the plan's order follow the order of the rows.
        auto id = add(row.guid, ++t);
        cat.with([&](sqlite::Connection& c) {
            auto st = c.prepare(
                "INSERT INTO transfers (asset_id, status, verified, dest_path) VALUES (?, ?, ?, "
                "?)");
            ASSERT_TRUE(st);
            ASSERT_TRUE(st->bind(1, id));
            ASSERT_TRUE(st->bind(2, std::string(row.status)));
            ASSERT_TRUE(st->bind(3, static_cast<std::int64_t>(row.verified)));
            ASSERT_TRUE(st->bind(4, row.dest_path));
            ASSERT_TRUE(st->run());
        });
    }
    add("never-transferred", ++t);

    auto with_root = for_device();
    with_root.destination_root = root.path().string();
    EXPECT_EQ(
        guids(plan(with_root)),
        (std::vector<std::string>{"verified-missing", "not-verified", "failed", "no-dest-path",
                                  "climbs-out", "no-component", "never-transferred"}));

    // Without a destination every verified record counts as copied.
    EXPECT_EQ(guids(plan(for_device())),
              (std::vector<std::string>{"not-verified", "failed", "never-transferred"}));

    auto all = with_root;
    all.include_previously_verified = true;
    // Eight rows plus never-transferred make nine items: the flag lets both present copies back
    // in.
    EXPECT_EQ(plan(all).items.size(), std::size(rows) + 1);
}

TEST_F(Plan, ACatalogueFailureIsAnApplicationErrorAndReleasesTheLock) {
    add("a", 1);
    // Asset a is needed as well as the drop: a device without assets is answered without the
    // transfers table and would show no failure.
    cat.exec("DROP TABLE transfers;");
    auto p = plan_candidates_query(*cat.db, for_device());
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().is(AppError::Kind::Db));
    EXPECT_EQ(p.error().display().rfind("db: sqlite: ", 0), 0u) << p.error().display();
    EXPECT_NE(p.error().display().find("no such table: transfers"), std::string::npos);
    EXPECT_FALSE(cat.db->is_poisoned());
    // The empty plan needs no transfer records, so it still answers.
    EXPECT_TRUE(plan_candidates_query(*cat.db, for_device("other")));
}

}  // namespace
}  // namespace kv
