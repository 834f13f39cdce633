/*
 * Pins down how the scripted volume source answers: its listing is sorted and counted, ejecting
 * moves a folder aside, and free space can be overridden per path.
 */
#include "platform/volumes/fake_volume_source.h"

#include <gtest/gtest.h>

#include "support/support.h"

namespace kv {
namespace {

TEST(FakeVolumeSource, ListsItsFoldersByMountPoint) {
    // The volumes go in with /z/b before /a/a, so keeping the order of the argument would fail the
    // checks below.
    FakeVolumeSource src({{"BBBBBBBB", "B", "/z/b", "sdc1"}, {"AAAAAAAA", "A", "/a/a", "sdb1"}});
    const auto v = src.enumerate();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].id, "AAAAAAAA");
    EXPECT_EQ(v[1].id, "BBBBBBBB");
    EXPECT_EQ(src.enumerate_count(), 1u);
}

TEST(FakeVolumeSource, AnEjectedVolumeIsNoLongerListedNorReachableAtItsRoot) {
    test::TempDir dir;
    test::write_file(dir / "card" / "DCIM" / "a.jpg", "x");
    FakeVolumeSource src({{"AAAAAAAA", "", dir / "card", "sdb1"}});
    const auto aside = src.eject("AAAAAAAA");
    ASSERT_TRUE(aside);
    EXPECT_TRUE(src.enumerate().empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "card"));
    EXPECT_EQ(test::read_file(*aside / "DCIM" / "a.jpg"), "x");
    EXPECT_FALSE(src.eject("AAAAAAAA"));
    EXPECT_FALSE(src.remove("AAAAAAAA"));
}

TEST(FakeVolumeSource, FreeSpaceIsTheFoldersUnlessSet) {
    test::TempDir dir;
    FakeVolumeSource src;
    EXPECT_TRUE(src.free_space(dir.path()));
    // A stored nullopt makes the query fail although the folder exists; stored figures then
    // replace that answer.
    src.set_space(dir.path(), std::nullopt);
    EXPECT_FALSE(src.free_space(dir.path()));
    src.set_space(dir.path(), SpaceFigures{1, 3, 2});
    EXPECT_EQ(src.free_space(dir.path()), (SpaceFigures{1, 3, 2}));
}

}  // namespace
}  // namespace kv
