// stream_transfer: the walk of a transfer over a card, against a recording
// sink; pairing, storage figures and device records.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include "codec/hasher.h"
#include "device/ffi/storage/storage_fixture.h"

namespace kv {
namespace {

using test::Card;
using test::kCardId;
using test::WalkSink;
namespace fs = std::filesystem;

// The walk ends with this text when the sink's file_failed returns true, which WalkSink does at
// the third failure in a row.
constexpr const char* kTooManyFailures =
    "device disconnected: too many consecutive file failures — device may be disconnected";

// The card is pulled once `last` has been downloaded.
void eject_after(Card& card, WalkSink& sink, std::string last) {
    // The name is moved into the lambda because the hook runs long after this function has
    // returned. The card is held by reference and must outlive the sink's use, hence tests declare
    // it first. WalkSink calls the hook after its rename, so `last` is already in the destination
    // when the card goes.
    sink.on_downloaded = [&card, last = std::move(last)](const RemoteAsset& a) {
        if (a.filename == last) card.source->eject(kCardId);
    };
}

// Every file but `keep` vanishes from the card between listing and copy.
void remove_all_but_when_asked(const Card& card, WalkSink& sink, std::string keep) {
    // should_copy comes after the listing and before that file's copy, so the copy finds a listed
    // name with no file behind it. The path is built from the file name alone, so the files must
    // lie directly in DCIM.
    sink.on_should_copy = [&card, keep = std::move(keep)](const RemoteAsset& a) {
        if (a.filename != keep) fs::remove(card.root / "DCIM" / a.filename);
    };
}

// The outcomes the sink was told, in order.
std::vector<std::string> outcomes(const WalkSink& sink) {
    std::vector<std::string> out;
    // rfind with position 0 can match at the start only, which makes it a prefix test. Ticks,
    // should_copy and temp_path are left out because their place among the outcomes changes when
    // several copies run at once.
    for (const auto& c : sink.calls)
        if (c.rfind("downloaded(", 0) == 0 || c.rfind("skipped(", 0) == 0 ||
            c.rfind("failed(", 0) == 0)
            out.push_back(c);
    return out;
}

TEST(StorageStream, EachFileIsOfferedCopiedOrSkippedInListingOrder) {
    Card card;
    // Each file gets its own seed, so content that ended up under another file's name would fail
    // the comparisons below.
    card.put("DCIM/100/a.jpg", 10, 1);
    card.put("DCIM/100/b.jpg", 20, 2);
    card.put("DCIM/100/c.mov", 30, 3);
    test::TempDir local;
    WalkSink sink(local / "tmp", local / "dest");
    sink.skip = {"b.jpg"};
    ASSERT_TRUE(card.backend->stream_transfer(kCardId, {}, sink));
    // A listing of fewer than 64 files ticks once, at its end. For the skipped b.jpg no temporary
    // path is asked for; c.mov therefore gets the second one, not the third.
    EXPECT_EQ(sink.calls,
              (std::vector<std::string>{"tick", "should_copy(a.jpg)", "temp_path",
                                        "downloaded(a.jpg)", "should_copy(b.jpg)", "skipped(b.jpg)",
                                        "should_copy(c.mov)", "temp_path", "downloaded(c.mov)"}));
    EXPECT_EQ(test::read_file(local / "dest" / "a.jpg"), test::pattern(10, 1));
    EXPECT_EQ(test::read_file(local / "dest" / "c.mov"), test::pattern(30, 3));
    // Empty because the sink moves each finished file out of the temporary folder when it is
    // handed over.
    EXPECT_TRUE(test::files_below(local / "tmp").empty());
}

// The volumes are asked for at the walk's start, not for every file: a
// card of many files costs the same few lookups as a card of one.
TEST(StorageStream, TheVolumesAreEnumeratedOnceForTheWalkNotOncePerFile) {
    std::vector<std::size_t> lookups;
    for (const int files : {1, 50}) {
        Card card;
        for (int i = 0; i < files; ++i) card.put("DCIM/100/f" + std::to_string(i) + ".jpg", 10);
        test::TempDir local;
        WalkSink sink(local / "tmp", local / "dest");
        // Counted from here, so lookups made while the card was set up do not matter.
        const std::size_t before = card.source->enumerate_count();
        ASSERT_TRUE(card.backend->stream_transfer(kCardId, {}, sink));
        EXPECT_EQ(test::files_below(local / "dest").size(), static_cast<std::size_t>(files));
        lookups.push_back(card.source->enumerate_count() - before);
    }
    // Equal figures for 1 and 50 files show that the cost does not grow with the card; the bound
    // below keeps the fixed part small.
    EXPECT_EQ(lookups[0], lookups[1]);
    EXPECT_LE(lookups[1], 2u);
}

TEST(StorageStream, TheListingTicksTheSinkEvery64FilesAndAtTheEnd) {
    Card card;
    for (int i = 0; i < 130; ++i) card.put(fmt::format("DCIM/{:03}.jpg", i), 1);
    test::TempDir local;
    WalkSink sink(local / "tmp", local / "dest");
    // With every file skipped nothing is copied, and the three ticks are those of the listing:
    // after 64, after 128 and at the end with 130.
    for (int i = 0; i < 130; ++i) sink.skip.insert(fmt::format("{:03}.jpg", i));
    ASSERT_TRUE(card.backend->stream_transfer(kCardId, {}, sink));
    EXPECT_EQ(sink.ticks(), 3u);
    // The ticks fill the first three places, so the listing is complete before the first file is
    // offered.
    EXPECT_EQ(sink.calls[0], "tick");
    EXPECT_EQ(sink.calls[1], "tick");
    EXPECT_EQ(sink.calls[2], "tick");
}

TEST(StorageStream, AFailedCopyIsReportedAndTheWalkGoesOnUntilTheSinkSaysTooMany) {
    Card card;
    // a.jpg succeeds, then b, c and d fail, which makes three in a row. The files e and f are
    // there to show that the walk does not reach them.
    for (const char* n : {"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg", "f.jpg"})
        card.put(std::string("DCIM/") + n, 5);
    test::TempDir local;
    WalkSink sink(local / "tmp", local / "dest");
    remove_all_but_when_asked(card, sink, "a.jpg");
    const auto r = card.backend->stream_transfer(kCardId, {}, sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), kTooManyFailures);
    const std::string gone = ": libimobiledevice ffi error: read failed for DCIM/";
    // The last bracket closes the "failed(" that the sink writes around the name and the text; it
    // is not part of the error.
    const std::string enoent = ": io: No such file or directory (os error 2))";
    // The temporary path is asked for before the copy finds the file missing, so each failed file
    // still uses one up.
    EXPECT_EQ(sink.file_calls(),
              (std::vector<std::string>{
                  "should_copy(a.jpg)", "temp_path", "downloaded(a.jpg)", "should_copy(b.jpg)",
                  "temp_path", "failed(b.jpg" + gone + "b.jpg" + enoent, "should_copy(c.jpg)",
                  "temp_path", "failed(c.jpg" + gone + "c.jpg" + enoent, "should_copy(d.jpg)",
                  "temp_path", "failed(d.jpg" + gone + "d.jpg" + enoent}));
    EXPECT_TRUE(test::files_below(local / "tmp").empty());
}

TEST(StorageStream, ACardPulledMidTransferEndsTheWalkWithDeviceGoneAndNothingPartial) {
    Card card;
    card.put("DCIM/a.jpg", 100, 1);
    // Three MiB, so a copy begun in spite of the missing card would have plenty to leave behind in
    // the temporary folder.
    card.put("DCIM/b.jpg", 3u << 20, 2);
    card.put("DCIM/c.jpg", 100, 3);
    test::TempDir local;
    WalkSink sink(local / "tmp", local / "dest");
    eject_after(card, sink, "a.jpg");
    const auto r = card.backend->stream_transfer(kCardId, {}, sink);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(DeviceError::Kind::DeviceGone));
    // The loss of the card is not charged to b.jpg: file_failed is not called, and the walk
    // returns the card's own error.
    EXPECT_EQ(r.error().display(), "device disconnected: removable volume 1A2B3C4D not present");
    // No failure is reported for the lost card, and the walk stops there.
    EXPECT_EQ(sink.file_calls(),
              (std::vector<std::string>{"should_copy(a.jpg)", "temp_path", "downloaded(a.jpg)",
                                        "should_copy(b.jpg)", "temp_path"}));
    // Looks below the common parent, so a leftover in either the temporary or the destination
    // folder would show.
    EXPECT_EQ(test::files_below(local.path()), (std::set<std::string>{"dest/a.jpg"}));
}

// A walk writes into the run's private folder under the name it was given
// (no part file beside it), and a small file's hash comes with it so that
// the run does not read it again; a large file is left to the run to hash.
TEST(StorageStream, SmallFilesAreHashedOnTheWayAndWrittenUnderTheirTemporaryName) {
    Card card;
    // 65,536 bytes still count as small, while the 307,200 of the next file do not. The a_ and b_
    // prefixes fix the order, so the small file is t0.tmp and the large one t1.tmp.
    card.put("DCIM/100/a_small.jpg", 64 << 10, 4);
    card.put("DCIM/100/b_large.mov", 300 << 10, 5);
    test::TempDir local;
    WalkSink sink(local / "tmp", local / "dest");
    std::vector<std::set<std::string>> seen_in_tmp;
    // Takes stock of the temporary folder while a copy is under way; afterwards the files have
    // been moved and nothing could be seen.
    card.backend->set_copy_observer([&](const std::string&, std::uint64_t) {
        seen_in_tmp.push_back(test::files_below(local / "tmp"));
    });
    ASSERT_TRUE(card.backend->stream_transfer(kCardId, {}, sink));

    ASSERT_EQ(sink.hashed.size(), 1u);
    ASSERT_TRUE(sink.hashed.count("t0.tmp"));
    // The expected value is computed afresh from the file that arrived, so it checks both the hash
    // told to the sink and the bytes written.
    const auto expected = hash_file_blake3(local / "dest" / "a_small.jpg");
    ASSERT_TRUE(expected);
    EXPECT_EQ(sink.hashed["t0.tmp"], *expected);
    EXPECT_EQ(test::read_file(local / "dest" / "b_large.mov"), test::pattern(300 << 10, 5));
    ASSERT_FALSE(seen_in_tmp.empty());
    // Each set holds a single name: there is no second file beside the one being written, and
    // t0.tmp is gone by the time t1.tmp is copied.
    EXPECT_EQ(seen_in_tmp.front(), (std::set<std::string>{"t0.tmp"}));
    EXPECT_EQ(seen_in_tmp.back(), (std::set<std::string>{"t1.tmp"}));
}

TEST(StorageStream, ACancelledWalkStopsBeforeTheNextFile) {
    Card card;
    card.put("DCIM/a.jpg", 10);
    card.put("DCIM/b.jpg", 10);
    test::TempDir local;
    WalkSink sink(local / "tmp", local / "dest");
    std::stop_source stop;
    // The stop comes while a.jpg is being handed over. That file stays delivered, and b.jpg is not
    // even offered.
    sink.on_downloaded = [&](const RemoteAsset&) { stop.request_stop(); };
    const auto r = card.backend->stream_transfer(kCardId, stop.get_token(), sink);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(DeviceError::Kind::Cancelled));
    EXPECT_EQ(sink.file_calls(),
              (std::vector<std::string>{"should_copy(a.jpg)", "temp_path", "downloaded(a.jpg)"}));
}

TEST(StorageStream, AFailedListingEndsTheWalkBeforeTheSinkHearsAnything) {
    Card card;
    test::TempDir local;
    WalkSink sink(local / "tmp", local / "dest");
    const auto r = card.backend->stream_transfer("00000000", {}, sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "device disconnected: removable volume 00000000 not present");
    // Not even a tick: the unknown id is refused before any file is counted.
    EXPECT_TRUE(sink.calls.empty());
}

// A small tmpfs: a destination that really fills up.
class SmallTmpfs {
  public:
    explicit SmallTmpfs(const fs::path& at, const char* size) : at_(at) {
        fs::create_directories(at_);
        const std::string opts = std::string("size=") + size;
        // The result is kept for mounted() because a constructor cannot use the fatal ASSERT
        // macros. The size option caps the filesystem, so writes beyond it fail with "No space
        // left on device".
        mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, opts.c_str()) == 0;
    }
    ~SmallTmpfs() {
        // A lazy unmount succeeds even if a file below is still open. It is done only for a mount
        // of our own, so that a failed one does not detach something else.
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

  private:
    fs::path at_;
    bool mounted_ = false;
};

TEST(StorageStream, AFullDestinationEndsTheWalkAtOnceWithTheDiskFullError) {
    Card card;
    // Two files take 1,400 KiB of the 2,048 and fit; the third would need 2,100 and runs out of
    // space partway.
    for (int i = 0; i < 6; ++i)
        card.put(fmt::format("DCIM/IMG_{}.JPG", i), 700 * 1024, static_cast<unsigned>(i));
    test::TempDir local;
    // Declared after `local` and so destroyed before it: the tmpfs must be unmounted before the
    // folder it sits in is removed.
    SmallTmpfs tmpfs(local / "small", "2m");
    ASSERT_TRUE(tmpfs.mounted()) << "tests run as root and mount a 2 MB tmpfs";
    // Both folders are on the tmpfs, so moving a finished file is a rename within one filesystem
    // and needs no room for a second copy.
    WalkSink sink(local / "small" / "tmp", local / "small" / "dest");
    const auto r = card.backend->stream_transfer(kCardId, {}, sink);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is(DeviceError::Kind::Io)) << r.error().display();
    // The error stays an Io error with its system code and is not wrapped as a failed read from
    // the card, so a caller can recognise a full disk.
    EXPECT_TRUE(is_disk_full(r.error().io));
    EXPECT_EQ(r.error().display(), "io: No space left on device (os error 28)");
    // Two files fit; the third ends the walk without a failure report.
    const auto calls = sink.file_calls();
    // The third file got its temporary path and then nothing more was told to the sink. A failure
    // report would have counted towards the limit and let the walk try the next file.
    EXPECT_EQ(calls.back(), "temp_path");
    for (const auto& c : calls) EXPECT_EQ(c.rfind("failed(", 0), std::string::npos) << c;
    // The part of the third file that did fit has been removed.
    EXPECT_EQ(test::files_below(local / "small"),
              (std::set<std::string>{"dest/IMG_0.JPG", "dest/IMG_1.JPG"}));
}

// The size the listing gave is the size the run records and looks the file
// up by: a file that is shorter or longer when it is copied (a camera still
// writing it, a card tool trimming it) is not the file that was listed. It
// fails, leaves nothing behind, and the walk goes on to the next file.
TEST(StorageStream, AFileWhoseSizeChangedSinceTheListingFailsAndNothingOfItIsHandedOver) {
    struct Case {
        const char* what;
        std::size_t listed;
        std::size_t copied;
    };
    // Both sizes run in both directions, since small files take a different way through the copy
    // than large ones, as the hashing test shows. The last case is longer by a single byte:
    // reading just the listed 3,145,728 bytes would look like a complete copy.
    const Case cases[] = {
        {"small, shorter", 5000, 3000},
        {"small, longer", 5000, 9000},
        {"large, shorter", 3u << 20, (3u << 20) - 4096},
        {"large, longer", 3u << 20, (3u << 20) + 1},
    };
    for (const auto& c : cases) {
        for (const unsigned copies : {1u, 2u}) {
            SCOPED_TRACE(fmt::format("{}, {} copies at once", c.what, copies));
            Card card;
            // The backend made by Card is replaced by one with a chosen number of copies at once.
            // It shares the same volume source, so the card is still found.
            card.backend = std::make_shared<StorageBackend>(card.source, copies);
            card.put("DCIM/100/a.jpg", 10, 1);
            const fs::path changed = card.put("DCIM/100/b.jpg", c.listed, 2);
            card.put("DCIM/100/c.jpg", 30, 3);
            test::TempDir local;
            WalkSink sink(local / "tmp", local / "dest");
            sink.on_should_copy = [&](const RemoteAsset& a) {
                // Rewritten when the file is offered, which is after its size was listed and
                // before its copy starts.
                if (a.filename == "b.jpg") test::write_file(changed, test::pattern(c.copied, 9));
            };
            // One failure is below the sink's limit of three, and the success of c.jpg sets the
            // streak back to zero, so the transfer as a whole succeeds.
            ASSERT_TRUE(card.backend->stream_transfer(kCardId, {}, sink));
            EXPECT_EQ(outcomes(sink),
                      (std::vector<std::string>{
                          "downloaded(a.jpg)",
                          "failed(b.jpg: io: DCIM/100/b.jpg changed on the card while it was "
                          "copied; it is copied again next time)",
                          "downloaded(c.jpg)"}));
            EXPECT_EQ(test::files_below(local / "dest"), (std::set<std::string>{"a.jpg", "c.jpg"}));
            EXPECT_TRUE(test::files_below(local / "tmp").empty());
        }
    }
}

// Several copies at once: the sink hears the same outcomes, in the same
// order, as from one copy at a time; only its questions about the next files
// (should_copy, temp_path) come earlier.

std::vector<std::string> listing_prefix(std::size_t n) {
    std::vector<std::string> out;
    // Two digits keep name order and number order the same for up to 100 files, so this is also
    // the order in which a single folder of them is listed.
    for (std::size_t i = 0; i < n; ++i) out.push_back(fmt::format("downloaded(f{:02}.jpg)", i));
    return out;
}

TEST(StorageStreamAhead, OutcomesContentAndHashesAreThoseOfOneCopyAtATime) {
    struct Seen {
        std::vector<std::string> outcomes;
        std::map<std::string, std::string> placed;
        std::size_t hashed = 0;
    };
    std::vector<Seen> seen;
    for (const unsigned copies : {1u, 3u}) {
        SCOPED_TRACE(copies);
        Card card;
        card.backend = std::make_shared<StorageBackend>(card.source, copies);
        // Files 0 to 19 go to folder 100 and 20 to 39 to folder 101. File 17 has 9 MiB among files
        // of at most 1,543 bytes, so with three copies at once its successors can finish first and
        // have to wait for their turn.
        for (int i = 0; i < 40; ++i)
            card.put(fmt::format("DCIM/10{}/f{:02}.jpg", i / 20, i),
                     i == 17 ? (9u << 20) : static_cast<std::size_t>(100 + 37 * i),
                     static_cast<unsigned>(i));
        test::TempDir local;
        WalkSink sink(local / "tmp", local / "dest");
        // Skips 0, 7, 14, 21, 28 and 35. The large file 17 is not among them, so it really is
        // copied.
        for (int i = 0; i < 40; i += 7) sink.skip.insert(fmt::format("f{:02}.jpg", i));
        ASSERT_TRUE(card.backend->stream_transfer(kCardId, {}, sink));
        Seen s;
        s.outcomes = outcomes(sink);
        for (const auto& name : test::files_below(local / "dest"))
            s.placed[name] = test::read_file(local / "dest" / name);
        s.hashed = sink.hashed.size();
        EXPECT_TRUE(test::files_below(local / "tmp").empty());
        seen.push_back(std::move(s));
    }
    // 34 copied and 6 skipped. The run with one copy is pinned to these numbers, as two equally
    // wrong runs would still agree with each other.
    ASSERT_EQ(seen[0].outcomes.size(), 40u);
    EXPECT_EQ(seen[1].outcomes, seen[0].outcomes);
    // Compares names and whole contents, so two copies that swapped their temporary files would
    // show.
    EXPECT_EQ(seen[1].placed, seen[0].placed);
    EXPECT_EQ(seen[0].placed.size(), 34u);
    EXPECT_EQ(seen[1].hashed, seen[0].hashed);
    EXPECT_EQ(seen[0].hashed, 33u);  // all but the large one
}

TEST(StorageStreamAhead, FailedCopiesEndTheWalkAsOneAtATimeAndLeaveNothing) {
    Card card;
    card.backend = std::make_shared<StorageBackend>(card.source, 3);
    for (int i = 0; i < 12; ++i) card.put(fmt::format("DCIM/f{:02}.jpg", i), 5);
    test::TempDir local;
    WalkSink sink(local / "tmp", local / "dest");
    remove_all_but_when_asked(card, sink, "f00.jpg");
    const auto r = card.backend->stream_transfer(kCardId, {}, sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), kTooManyFailures);
    const auto seen = outcomes(sink);
    // One success and three failures. Files further on may already have been offered or tried by
    // then, but the sink hears no outcome for them.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], "downloaded(f00.jpg)");
    // The error text is checked in full by the test with one copy at a time; here the order of the
    // names is what matters.
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(seen[static_cast<std::size_t>(i)].rfind(fmt::format("failed(f{:02}.jpg: ", i), 0),
                  0u);
    EXPECT_TRUE(test::files_below(local / "tmp").empty());
    EXPECT_EQ(test::files_below(local / "dest"), (std::set<std::string>{"f00.jpg"}));
}

TEST(StorageStreamAhead, ACancelHandsOverWhatWasCopiedInOrderAndLeavesNothingElse) {
    Card card;
    card.backend = std::make_shared<StorageBackend>(card.source, 3);
    for (int i = 0; i < 30; ++i) card.put(fmt::format("DCIM/f{:02}.jpg", i), 2000, i + 1u);
    test::TempDir local;
    WalkSink sink(local / "tmp", local / "dest");
    std::stop_source stop;
    std::size_t handed = 0;
    sink.on_downloaded = [&](const RemoteAsset&) {
        // Equality makes the stop fire once, at the tenth file, although more files may be handed
        // over after it.
        if (++handed == 10) stop.request_stop();
    };
    const auto r = card.backend->stream_transfer(kCardId, stop.get_token(), sink);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(DeviceError::Kind::Cancelled));
    const auto seen = outcomes(sink);
    ASSERT_GE(seen.size(), 10u);
    // At least the ten before the stop. Copies finished ahead may still follow, but all 30 would
    // mean the cancel had no effect.
    ASSERT_LT(seen.size(), 30u);
    // The files handed over are the first ones of the listing without a gap, even if a later copy
    // finished before an earlier one.
    EXPECT_EQ(seen, listing_prefix(seen.size()));
    // Every file told as downloaded is in the destination and nothing else is; the check below
    // covers copies that were begun but not handed over.
    EXPECT_EQ(test::files_below(local / "dest").size(), seen.size());
    EXPECT_TRUE(test::files_below(local / "tmp").empty());
}

TEST(StorageStreamAhead, ACardPulledMidWalkEndsWithDeviceGoneAndNothingPartial) {
    Card card;
    card.backend = std::make_shared<StorageBackend>(card.source, 3);
    // f01 is 3 MiB, so that with three copies at once its copy may well be running when f00 is
    // handed over and the card is pulled.
    for (int i = 0; i < 20; ++i)
        card.put(fmt::format("DCIM/f{:02}.jpg", i), i == 1 ? (3u << 20) : 100, i + 1u);
    test::TempDir local;
    WalkSink sink(local / "tmp", local / "dest");
    eject_after(card, sink, "f00.jpg");
    const auto r = card.backend->stream_transfer(kCardId, {}, sink);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(DeviceError::Kind::DeviceGone)) << r.error().display();
    const auto seen = outcomes(sink);
    // f00 has to be there, since its hand-over is what pulls the card. How many follow depends on
    // which copies had already finished, so no exact number is expected.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen, listing_prefix(seen.size()));  // no failure reported for the lost card
    EXPECT_LT(seen.size(), 20u);
    EXPECT_EQ(test::files_below(local / "dest").size(), seen.size());
    EXPECT_TRUE(test::files_below(local / "tmp").empty());
}

TEST(StorageBackend, PairingAndRefreshAreTheCommonAnswersWithoutALookup) {
    Card card;
    // The count is compared again after both calls; together with an id that belongs to no card,
    // this shows that neither call looks at the volumes.
    const auto before = card.source->enumerate_count();
    EXPECT_EQ(card.backend->pairing_state("ANYTHING"), (PairingState{false, false}));
    EXPECT_TRUE(card.backend->refresh_device_list("ANYTHING"));
    EXPECT_EQ(card.source->enumerate_count(), before);
    EXPECT_EQ(card.backend->name(), "storage");
    EXPECT_EQ(card.backend->description(), "storage");
}

TEST(StorageBackend, StorageFiguresAreTheVolumesFreeSpaceOrAbsent) {
    Card card;
    card.source->set_space(card.root, SpaceFigures{100, 1000, 150});
    // Of the three figures set, 100 and 1000 reach the answer, while 150 appears nowhere in it.
    EXPECT_EQ(card.backend->get_storage_info(kCardId), (StorageInfo{1000, 100, 1000}));
    card.source->set_space(card.root, std::nullopt);
    // A card that is present but whose space cannot be read gives a success with default figures.
    // An id that is not present, as below, is an error.
    EXPECT_EQ(card.backend->get_storage_info(kCardId), (StorageInfo{}));
    const auto gone = card.backend->get_storage_info("FFFFFFFF");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().display(), "device disconnected: removable volume FFFFFFFF not present");
}

TEST(StorageBackend, EachVolumeIsAConnectedUsbStorageDevice) {
    Card card(" Canon ");
    card.source->add(MountedVolume{"00001A2B", "", card.dir / "z", "mmcblk0p1"});
    const auto devices = card.backend->list_devices();
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->size(), 2u);
    // The label is trimmed and the device name added in brackets: " Canon " on sdb1 becomes "Canon
    // (sdb1)".
    EXPECT_EQ((*devices)[0],
              (DeviceInfo{kCardId, "Canon (sdb1)", DeviceKind::Storage, DeviceSource::Storage,
                          Transport::Usb, ConnectionStatus::Connected, false, false}));
    // 00001A2B would sort before 1A2B3C4D but is expected second, so the devices are not ordered
    // by id.
    EXPECT_EQ((*devices)[1].id, "00001A2B");
    EXPECT_EQ((*devices)[1].name, "SD Card (mmcblk0p1)");
}

}  // namespace
}  // namespace kv
