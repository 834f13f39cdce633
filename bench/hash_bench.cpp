// hash_bench FILE [ROUNDS]: hashes FILE with hash_file_blake3 and, alternating
// with it, times `b3sum --num-threads 1 FILE`; prints one JSON line with the
// medians of each side (MB = 10^6 bytes). One unmeasured round of each comes
// first so that both read the file from the page cache.
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec/hasher.h"

// Compares the in-process hasher with the b3sum program on one file and reports both as rates.
// main() checks the file, wraps each side in a lambda that returns the seconds of one run, and
// calls the two in turn. The b3sum time runs from before the spawn until the child is reaped, so
// it includes starting the process. A failure on either side exits with 1 before any JSON is
// printed.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool run_b3sum(const std::string& file) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the child's digest line to /dev/null, so that standard output holds just the JSON.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The argument array needs writable char pointers, so these strings own the buffers and must
    // outlive the spawn call.
    std::string prog = "b3sum", threads = "--num-threads", one = "1", arg = file;
    char* argv[] = {prog.data(), threads.data(), one.data(), arg.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "b3sum", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return false;
    // A child killed by a signal counts as failed, as does a nonzero exit code.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Takes a copy, so the caller's order is kept. The list must not be empty. An even count averages
// the middle two: 1, 2, 3, 10 gives 2.5.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: hash_bench FILE [ROUNDS>=3]\n");
        return 2;
    }
    const std::string file = argv[1];
    int rounds = argc == 3 ? std::atoi(argv[2]) : 5;
    // Text that is not a number becomes 0 in atoi and so ends up as 3 too.
    if (rounds < 3) rounds = 3;

    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "hash_bench: %s is not a readable regular file\n", file.c_str());
        return 2;
    }
    const double bytes = static_cast<double>(st.st_size);

    auto ours_once = [&]() -> double {
        auto start = Clock::now();
        auto digest = kv::hash_file_blake3(file);
        // The time is taken before the result is checked, so error handling stays out of it.
        double s = seconds_since(start);
        if (!digest) {
            std::fprintf(stderr, "hash_bench: %s\n", digest.error().display().c_str());
            std::exit(1);
        }
        return s;
    };
    auto b3sum_once = [&]() -> double {
        auto start = Clock::now();
        if (!run_b3sum(file)) {
            std::fprintf(stderr, "hash_bench: b3sum failed\n");
            std::exit(1);
        }
        return seconds_since(start);
    };

    ours_once();
    b3sum_once();
    std::vector<double> ours, theirs;
    for (int i = 0; i < rounds; ++i) {
        ours.push_back(ours_once());
        theirs.push_back(b3sum_once());
    }
    // For example, 500,000,000 bytes at a median of 0.25 s give 500 / 0.25 = 2000 MB/s.
    double ours_mb_s = bytes / 1e6 / median(ours);
    double b3sum_mb_s = bytes / 1e6 / median(theirs);
    fmt::print("{{\"bytes\":{},\"ours_mb_s\":{:.1f},\"b3sum_mb_s\":{:.1f},\"ratio\":{:.3f}}}\n",
               static_cast<long long>(st.st_size), ours_mb_s, b3sum_mb_s, ours_mb_s / b3sum_mb_s);
    return 0;
}
