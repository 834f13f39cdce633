// What reaches the disk, seen from below the filesystem: a card copied onto
// ext4 whose disk (a loop device over a file of a FUSE filesystem of our own)
// fails the writes of chosen photos, and a card copied onto a FUSE
// filesystem that logs each operation as its daemon receives it. Both need
// root and /dev/fuse, as CI has.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "db/database.h"
#include "db/ledger_store.h"
#include "device/ffi/storage/e2e/fuse_daemon.h"
#include "device/ffi/storage/storage_fixture.h"
#include "device/service.h"
#include "support/support.h"
#include "transfer/run.h"
#include "transfer/transfer_job.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::run_command;
using test::Card;
using test::FuseDaemon;

// Two tests run a whole transfer, from the card through the device service to the ledger in the
// catalogue, onto a destination watched from below. The first lets the disk refuse the writes of
// chosen photos and checks that report, ledger and disk agree, then repairs the disk and runs
// again. The second puts the daemon's operations and the ledger's inserts into one log and checks
// their order: data flushed, file renamed, folders flushed, row written. Both rest on a row
// meaning that the file is already durable.
const std::string kVolId = std::string("vol:") + test::kCardId;

// ext4 on a loop device over the FUSE helper's one file, which fails every
// write carrying `marker` while failing is on.
class FailingDisk {
  public:
    // Planted in the victims by photo_bytes and handed to the daemon as the text to look for, so
    // both sides must use this one constant.
    static constexpr const char* kMarker = "KV-THIS-WRITE-FAILS";

    // Builds the layers from the bottom up: backing file, daemon, ext4 image, loop device, mount.
    // Any failure returns early with ready_ still false, and the destructor takes down only the
    // layers that were reached.
    explicit FailingDisk(const fs::path& work)
        : work_(work), flag_(work / "failing"), mount_(work / "ext4") {
        const fs::path backing = work / "backing.img";
        { std::ofstream(backing.string()).close(); }
        // resize_file needs an existing file, hence the empty one made just before. The result is
        // sparse, and its 64 MiB leave ample room for the roughly 6.3 MB of photos.
        fs::resize_file(backing, 64u << 20);
        // Failing is on from the start, so mkfs runs under it as well; only writes that carry the
        // marker are affected.
        test::write_file(flag_, "");
        fuse_ = std::make_unique<FuseDaemon>(
            work / "fuse", std::vector<std::string>{"disk", (work / "fuse").string(),
                                                    backing.string(), kMarker, flag_.string()});
        if (!fuse_->mounted()) return;
        const std::string image = (work / "fuse" / "disk.img").string();
        // -F is needed because the image is a regular file, not a block device.
        if (!run_command("mkfs.ext4 -q -F -E nodiscard " + image)) return;
        auto loop = run_command("losetup --find --show " + image);
        if (!loop) return;
        // The device path that losetup printed, such as /dev/loop0. Being non-empty also tells the
        // destructor that there is a device to detach.
        loop_ = *loop;
        // One request per file's write: the block layer never joins a victim's
        // blocks with another file's into one failing write.
        const fs::path nomerges =
            fs::path("/sys/block") / fs::path(loop_).filename() / "queue" / "nomerges";
        std::ofstream setting(nomerges.string());
        // Flushed at once because the kernel's refusal of a setting shows only when the buffer is
        // really written; the stream is tested right after.
        setting << "2" << std::flush;
        if (!setting) {
            ADD_FAILURE() << "cannot write " << nomerges;
            return;
        }
        fs::create_directories(mount_);
        ready_ = mount();
    }
    // Top layer first: ext4 must let go of the loop device, and the loop device of the image,
    // before the daemon that serves the image can be unmounted and stopped.
    ~FailingDisk() {
        if (mounted_) ::umount2(mount_.c_str(), 0);
        if (!loop_.empty()) run_command("losetup -d " + loop_);
        fuse_.reset();
    }
    bool ready() const { return ready_; }
    const fs::path& root() const { return mount_; }
    void stop_failing() { fs::remove(flag_); }
    // Unmounted and mounted again: what is read next comes from the disk,
    // not from pages cached while it was written.
    bool remount() {
        // Without MNT_DETACH this fails while a file on the disk is still open, rather than
        // leaving the old mount, and its cached pages, in use.
        if (::umount2(mount_.c_str(), 0) != 0) return false;
        mounted_ = false;
        return mount();
    }

  private:
    bool mount() {
        mounted_ = ::mount(loop_.c_str(), mount_.c_str(), "ext4", 0, nullptr) == 0;
        if (!mounted_) ADD_FAILURE() << "mount " << loop_ << ": " << std::strerror(errno);
        return mounted_;
    }

    fs::path work_;
    fs::path flag_;
    fs::path mount_;
    // A pointer because the daemon may start only after the backing file and the flag exist, which
    // is inside the constructor's body.
    std::unique_ptr<FuseDaemon> fuse_;
    std::string loop_;
    bool mounted_ = false;
    bool ready_ = false;
};

// One card with its own catalogue and service, kept across runs so that a second run sees the
// first one's ledger. Members are destroyed in reverse order: service and database go before the
// folder that holds the database file.
struct Job {
    Card card;
    test::TempDir data;
    std::shared_ptr<Database> db;
    std::shared_ptr<DeviceService> service;

    Job() {
        auto opened = open_catalogue(data / "kestrovan.db");
        if (!opened) ADD_FAILURE() << opened.error().display();
        db = std::move(*opened);
        DeviceServiceParts parts;
        parts.storage = card.backend;
        service = new_device_service(std::move(parts));
    }
    Expected<TransferResult, AppError> run(const fs::path& dest) {
        // Discovery is repeated for each run, before the transfer looks the volume up by its id.
        if (auto d = service->discover_devices(); !d) ADD_FAILURE() << d.error().display();
        return transfer_blocking_task(kVolId, make_transfer_options(kVolId, dest, false, false),
                                      *service, db, [](const TransferProgress&) {}, {});
    }
    std::map<std::string, std::string> rows() {
        std::map<std::string, std::string> out;  // relative path -> device file name
        db->with_conn([&](sqlite::Connection& conn) {
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(conn.handle(), "SELECT relative_path, filename FROM transferred", -1,
                               &st, nullptr);
            // `st` stays null if the statement could not be prepared, which gives an empty map.
            // The column texts last only until the next step, so they are copied into strings
            // here.
            while (st && sqlite3_step(st) == SQLITE_ROW)
                out[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] =
                    reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
            sqlite3_finalize(st);
        });
        return out;
    }
};

// A photo's bytes; a victim's carry the marker in every block, so that any
// write of its data fails.
std::string photo_bytes(std::size_t size, unsigned seed, bool victim) {
    std::string s = test::pattern(size, seed);
    // The marker overwrites bytes instead of adding any, so the size stays the same. For photo 3,
    // 75,000 bytes, it lands at 0, 4096 and so on up to 73,728; the margin of 64 keeps a marker
    // from running past the end.
    if (victim)
        for (std::size_t at = 0; at + 64 < size; at += 4096)
            s.replace(at, std::strlen(FailingDisk::kMarker), FailingDisk::kMarker);
    return s;
}

TEST(Durability, PhotosWhoseDiskWritesFailAreReportedFailedNeverPlacedAndCopiedOnTheNextRun) {
    KV_NEED_FUSE();
    test::TempDir work;
    FailingDisk disk(work.path());
    ASSERT_TRUE(disk.ready());
    Job job;
    std::map<std::string, std::string> photos;  // name on the card -> bytes
    std::set<std::string> victims;
    for (unsigned i = 0; i < 40; ++i) {
        const std::string name = fmt::format("IMG_{:04}.JPG", i);
        // Picks 3, 10, 17, 24, 31 and 38: six victims among 34 sound photos, so a failure that
        // spills over to a neighbour would show.
        const bool victim = i % 7 == 3;
        photos[name] = photo_bytes(60'000 + i * 5'000, i, victim);
        if (victim) victims.insert(name);
        // Spread over three card folders, yet all expected under the one DCIM folder at the
        // destination; the names are unique, so none collide there.
        job.card.put(fmt::format("DCIM/10{}CANON/{}", i % 3, name), photos[name]);
    }
    const fs::path dest = disk.root() / "Photos";
    fs::create_directories(dest);

    auto first = job.run(dest);
    ASSERT_TRUE(first) << first.error().display();
    std::set<std::string> failed;
    for (const auto& f : first->failed) {
        failed.insert(f.filename);
        // Buffered writes normally succeed in the page cache, and the disk's refusal comes back
        // when the data is flushed. A run that did not flush could count these photos as
        // completed.
        EXPECT_EQ(f.error, "io: Input/output error (os error 5)") << f.filename;
    }
    EXPECT_EQ(failed, victims);
    EXPECT_EQ(first->completed, photos.size() - victims.size());
    std::map<std::string, std::string> expected_rows;
    for (const auto& [name, bytes] : photos)
        if (!victims.count(name)) expected_rows["DCIM/" + name] = name;
    // A row for a victim would make the next run skip it, and the photo would never be copied.
    EXPECT_EQ(job.rows(), expected_rows);

    ASSERT_TRUE(disk.remount());
    std::set<std::string> placed = test::files_below(dest);
    std::set<std::string> expected_placed;
    for (const auto& [rel, name] : expected_rows) expected_placed.insert(rel);
    EXPECT_EQ(placed, expected_placed);  // nothing of a victim, under any name
    // Compared inside EXPECT_TRUE so that a mismatch does not print whole photos.
    for (const auto& rel : placed)
        EXPECT_TRUE(test::read_file(dest / rel) == photos[fs::path(rel).filename().string()])
            << rel << " is not whole on the disk";

    disk.stop_failing();
    auto second = job.run(dest);
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(second->completed, victims.size());
    // The 34 photos with rows are skipped and only the six victims are copied again.
    EXPECT_EQ(second->skipped, photos.size() - victims.size());
    EXPECT_TRUE(second->failed.empty());
    ASSERT_TRUE(disk.remount());
    std::set<std::string> all;
    for (const auto& [name, bytes] : photos) all.insert("DCIM/" + name);
    EXPECT_EQ(test::files_below(dest), all);
    for (const auto& name : victims)
        EXPECT_TRUE(test::read_file(dest / "DCIM" / name) == photos[name]) << name;
    EXPECT_EQ(job.rows().size(), photos.size());
}

// The catalogue appends "row <relative path>" to the log as each ledger row
// is inserted, inside the run's own transaction.
void log_rows(Database& db, int log_fd) {
    db.with_conn([&](sqlite::Connection& conn) {
        // SQLite takes a plain function pointer, so the lambda below cannot capture; the
        // descriptor reaches it through this static. It is shared by all calls, and the latest one
        // wins.
        static int fd;
        fd = log_fd;
        sqlite3_create_function(
            conn.handle(), "kv_row_seen", 1, SQLITE_UTF8, nullptr,
            [](sqlite3_context* ctx, int, sqlite3_value** v) {
                // Built whole and written with a single call, so a row's line is not broken up by
                // the daemon's lines.
                const std::string line =
                    std::string("row ") + reinterpret_cast<const char*>(sqlite3_value_text(v[0])) +
                    "\n";
                (void)!::write(fd, line.data(), line.size());
                sqlite3_result_null(ctx);
            },
            nullptr, nullptr);
        // Temporary triggers and the function belong to this connection alone, so this must be
        // called on the very Database the run uses. Updates are logged too, in case a row is
        // written over an existing one.
        for (const char* sql :
             {"CREATE TEMP TRIGGER kv_row_inserted AFTER INSERT ON transferred "
              "BEGIN SELECT kv_row_seen(NEW.relative_path); END",
              "CREATE TEMP TRIGGER kv_row_updated AFTER UPDATE ON transferred "
              "BEGIN SELECT kv_row_seen(NEW.relative_path); END"}) {
            char* err = nullptr;
            if (sqlite3_exec(conn.handle(), sql, nullptr, nullptr, &err) != SQLITE_OK) {
                ADD_FAILURE() << err;
                sqlite3_free(err);
            }
        }
    });
}

std::vector<std::vector<std::string>> read_log(const fs::path& p) {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> words;
        std::size_t at = 0;
        while (at <= line.size()) {
            // Without a further space, find returns npos and min turns it into the line's end.
            // "fsync /a" gives "fsync" and "/a", after which `at` is 9, past the size of 8, and
            // the loop ends.
            const std::size_t space = std::min(line.find(' ', at), line.size());
            words.push_back(line.substr(at, space - at));
            at = space + 1;
        }
        out.push_back(std::move(words));
    }
    return out;
}

TEST(Durability, OnAFuseDestinationEachFileIsFlushedBeforeItsNameAndEachFolderBeforeItsRows) {
    KV_NEED_FUSE();
    test::TempDir work;
    const fs::path under = work / "under";
    const fs::path log_path = work / "fs.log";
    fs::create_directories(under);
    // O_APPEND puts each row's line after whatever the daemon has logged by then, so position in
    // the file stands for order in time. The test's conclusions depend on that.
    const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(log_fd, 0);
    FuseDaemon mirror(work / "mnt",
                      {"mirror", (work / "mnt").string(), under.string(), log_path.string()});
    ASSERT_TRUE(mirror.mounted());
    Job job;
    for (unsigned i = 0; i < 60; ++i)
        job.card.put(fmt::format("DCIM/10{}CANON/IMG_{:04}.JPG", i % 2, i), 3'000 + i * 700, i);
    // After the catalogue is open and before the run, or the first rows would be missing from the
    // log.
    log_rows(*job.db, log_fd);

    auto result = job.run(work / "mnt");
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->completed, 60u);
    mirror.stop();
    ::close(log_fd);

    const auto log = read_log(log_path);
    // First match in the half-open range from `from` to `to`. Lines of fewer than two words are
    // passed over.
    const auto index_of = [&](std::size_t from, std::size_t to, const std::string& op,
                              const std::string& path) -> std::optional<std::size_t> {
        for (std::size_t i = from; i < to && i < log.size(); ++i)
            if (log[i].size() >= 2 && log[i][0] == op && log[i][1] == path) return i;
        return std::nullopt;
    };
    // Read from the folder behind the mount, as the mirror is already stopped and its mount gone.
    const auto placed = test::files_below(under);
    ASSERT_EQ(placed.size(), 60u);
    const auto made = index_of(0, log.size(), "mkdir", "/DCIM");
    ASSERT_TRUE(made);
    for (const auto& rel : placed) {
        SCOPED_TRACE(rel);
        // The daemon logs paths from the mount's root with a leading slash, while the row lines
        // carry the ledger's relative path without one.
        const std::string final_name = "/" + rel;
        std::optional<std::size_t> renamed;
        for (std::size_t i = 0; i < log.size(); ++i)
            if (log[i].size() == 3 && log[i][0] == "rename" && log[i][2] == final_name) renamed = i;
        ASSERT_TRUE(renamed) << "no rename gave the file its name";
        const std::string temp = log[*renamed][1];
        // Its data flushed under the name it had, after its last write.
        std::optional<std::size_t> flushed;
        // A write after an fsync clears the mark: write, fsync, write ends unflushed, while write,
        // write, fsync ends flushed.
        for (std::size_t i = 0; i < *renamed; ++i) {
            if (log[i].size() < 2 || log[i][1] != temp) continue;
            if (log[i][0] == "fsync") flushed = i;
            if (log[i][0] == "write") flushed.reset();
        }
        EXPECT_TRUE(flushed) << "renamed from " << temp << " without an fsync after its last write";
        // Its folder flushed after the rename and before the row, and the
        // root, which received the new folder, before the row too.
        const auto row = index_of(*renamed, log.size(), "row", rel);
        ASSERT_TRUE(row) << "no row after the rename";
        // One flush may serve many files: with renames at 40 and 45, a flush at 50 covers both if
        // their rows come later.
        EXPECT_TRUE(index_of(*renamed, *row, "fsyncdir", "/DCIM"))
            << "its folder was not flushed between its rename and its row";
        // Counted from the mkdir, not from the rename, because the root changes only once, when
        // DCIM is made in it.
        EXPECT_TRUE(index_of(*made, *row, "fsyncdir", "/"))
            << "the root was not flushed between the new folder and the row";
    }
}

}  // namespace
}  // namespace kv
