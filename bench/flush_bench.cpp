// What flushing a group of freshly written files costs, one way or another:
// each way writes the same files anew into a fresh folder, then times only
// the flush (the files, then the folder).
//
//   flush_bench DIR FILES BYTES ROUNDS
//
// Ways: syncfs once; fsync each file; sync_file_range(WRITE) on every file
// first, then fsync each; syncfs, then fsync each; and the last two with the
// fsyncs spread over N threads (FLUSH_THREADS, 4 by default). Prints the
// median seconds of each way.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
// Measures flushing by rebuilding the same set of files for each way and timing how long they take
// to reach the disk. main() reads the arguments, then in each round calls one() for each way in
// turn and keeps the returned seconds in a list per way. one() writes the files, reopens them,
// flushes them as the way asks and passes the per-file part to fsync_all(). kThreads is set in
// main() before the first run and only read after that, so it needs no lock.
unsigned kThreads = 4;

// The two values ending in 4 share their first step with the value of the same stem and differ
// only in the thread count. That count is kThreads, so it is 4 only by default.
enum class Way { Syncfs, Fsync, RangeThenFsync, SyncfsThenFsync, RangeThenFsync4, SyncfsThenFsync4 };

const char* name(Way w) {
    switch (w) {
        case Way::Syncfs: return "syncfs once";
        case Way::Fsync: return "fsync each";
        case Way::RangeThenFsync: return "sync_file_range(WRITE) all, then fsync each";
        case Way::SyncfsThenFsync: return "syncfs, then fsync each";
        case Way::RangeThenFsync4: return "sync_file_range(WRITE) all, then fsync each on N threads";
        case Way::SyncfsThenFsync4: return "syncfs, then fsync each on N threads";
    }
    return "?";
}

// Returns once fsync has been called on each descriptor. A thread count of 0 or 1 does the work on
// the calling thread and starts no pool.
void fsync_all(const std::vector<int>& fds, unsigned threads) {
    if (threads <= 1) {
        for (int fd : fds) ::fsync(fd);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            // fetch_add hands each index to one thread, so no file is synced twice. With 2 files
            // and 4 threads the counter ends at 6: indices 0 and 1 are synced, and the threads
            // that draw 2 to 5 stop.
            for (std::size_t i; (i = next.fetch_add(1)) < fds.size();) ::fsync(fds[i]);
        });
    for (auto& t : pool) t.join();
}

double one(const fs::path& dir, std::size_t files, std::size_t bytes, Way way) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::string data(bytes, '\0');
    std::uint32_t x = 12345;
    // The top byte is kept because the low bits of such a generator repeat after short periods.
    // The fixed start gives the same data in each run.
    for (auto& c : data) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
    std::vector<int> fds;
    for (std::size_t i = 0; i < files; ++i) {
        const fs::path p = dir / ("f" + std::to_string(i));
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // Gives neighbouring files different contents; the byte wraps, so file 256 starts with 0
        // again.
        data[0] = static_cast<char>(i);
        if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
            std::perror("write");
            std::exit(1);
        }
        ::close(fd);
    }
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The span timed from here takes in the reopening below, the flush and the folder's fsync, but
    // not the closing.
    const auto start = std::chrono::steady_clock::now();
    // A read-only descriptor is enough, since fsync flushes the file's dirty pages whichever
    // descriptor wrote them.
    for (std::size_t i = 0; i < files; ++i)
        fds.push_back(::open((dir / ("f" + std::to_string(i))).c_str(), O_RDONLY | O_CLOEXEC));
    switch (way) {
        case Way::Syncfs: ::syncfs(dfd); break;
        case Way::Fsync: fsync_all(fds, 1); break;
        case Way::RangeThenFsync:
        case Way::RangeThenFsync4:
            // Offset 0 with length 0 covers the whole file. This flag starts the writeback without
            // waiting for it and commits no metadata, so the fsyncs must still follow.
            for (int fd : fds) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
            fsync_all(fds, way == Way::RangeThenFsync ? 1 : kThreads);
            break;
        case Way::SyncfsThenFsync:
        case Way::SyncfsThenFsync4:
            ::syncfs(dfd);
            fsync_all(fds, way == Way::SyncfsThenFsync ? 1 : kThreads);
            break;
    }
    ::fsync(dfd);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (int fd : fds) ::close(fd);
    ::close(dfd);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: flush_bench DIR FILES BYTES ROUNDS\n");
        return 2;
    }
    // one() deletes its folder with all its contents, so it gets a subfolder and never DIR itself.
    const fs::path dir = fs::path(argv[1]) / "flush-bench";
    const std::size_t files = std::strtoul(argv[2], nullptr, 10);
    const std::size_t bytes = std::strtoul(argv[3], nullptr, 10);
    const int rounds = std::atoi(argv[4]);
    if (const char* t = std::getenv("FLUSH_THREADS")) kThreads = static_cast<unsigned>(std::atoi(t));
    const Way ways[] = {Way::Syncfs,          Way::Fsync,           Way::RangeThenFsync,
                        Way::SyncfsThenFsync, Way::RangeThenFsync4, Way::SyncfsThenFsync4};
    std::vector<std::vector<double>> times(std::size(ways));
    for (int r = 0; r < rounds; ++r)
        for (std::size_t w = 0; w < std::size(ways); ++w) {
            ::sync();
            // The sync() just before writes out what earlier runs left dirty; otherwise syncfs,
            // which covers the whole filesystem, would be charged for it.
            times[w].push_back(one(dir, files, bytes, ways[w]));
        }
    std::printf("%zu files of %zu bytes, median of %d:\n", files, bytes, rounds);
    for (std::size_t w = 0; w < std::size(ways); ++w) {
        auto& t = times[w];
        std::sort(t.begin(), t.end());
        // For an even count this is the upper of the two middle values: of 4 rounds, the third
        // smallest.
        std::printf("  %-58s %.4f s\n", name(ways[w]), t[t.size() / 2]);
    }
    fs::remove_all(dir);
    return 0;
}
