/*
 * Checks BLAKE3 digests of whole files and of streamed bytes against the b3sum program, fixed
 * digests and the errors of failed reads. The tests write their content into a temporary folder,
 * hash it through hash_file_blake3 or Blake3Stream and compare the hex text. b3sum_of supplies the
 * independent answer by running the program as a child and reading its output through a pipe, so
 * the tests that use it need b3sum on the PATH.
 */
#include "codec/hasher.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"

// POSIX leaves it to the program to declare this variable; it is passed on so that the child runs
// with this process's environment.
extern char** environ;

namespace kv {
namespace {

// Runs `b3sum --no-names FILE` (no shell) and answers its one output word.
std::string b3sum_of(const std::filesystem::path& file) {
    int pipefd[2];
    // With O_CLOEXEC neither end of the pipe survives into a started program. The child keeps only
    // the copy made by dup2 as its descriptor 1, since dup2 does not carry the flag over.
    if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    // argv takes pointers to writable characters, so the words live in named strings that outlast
    // the spawn call.
    std::string prog = "b3sum", opt = "--no-names", arg = file.string();
    char* argv[] = {prog.data(), opt.data(), arg.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "b3sum", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipefd[1]);
    // posix_spawnp returns the error number itself. No child exists on this path, so there is
    // nothing to wait for and only the read end is left to close.
    if (rc != 0) {
        ::close(pipefd[0]);
        throw std::runtime_error("cannot start b3sum (scripts/setup.sh installs it)");
    }
    // The read loop ends when the last write end is closed. That is why the parent's own copy is
    // closed before it; otherwise read would block after b3sum had exited.
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(pipefd[0]);
    // The wait comes after the pipe is drained, because a child blocked on a full pipe would never
    // exit.
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("b3sum failed");
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// Bytes that never repeat a pattern (splitmix64), so block-boundary mistakes
// cannot cancel out.
std::string pseudo_random_bytes(std::size_t size, std::uint64_t seed) {
    std::string out(size, '\0');
    std::uint64_t x = seed;
    // Each round yields 8 bytes, lowest first, and the inner bound cuts the last round short: size
    // 1025 takes 129 rounds, the last writing one byte at index 1024.
    for (std::size_t i = 0; i < size; i += 8) {
        x += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = x;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        for (std::size_t k = 0; k < 8 && i + k < size; ++k)
            out[i + k] = static_cast<char>((z >> (8 * k)) & 0xff);
    }
    return out;
}

TEST(Hasher, DigestsEqualB3sumAcrossBlockAndChunkBoundaries) {
    test::TempDir dir;
    // The sizes lie one below, at and one above 1024 bytes, BLAKE3's chunk length, and 131072
    // bytes, which is 128 chunks. Size 0 covers input without any bytes.
    const std::vector<std::size_t> sizes = {
        0, 1, 1023, 1024, 1025, 131071, 131072, 131073, 10 * 1024 * 1024};
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        auto file = dir / ("f" + std::to_string(size));
        test::write_file(file, pseudo_random_bytes(size, size + 1));
        auto ours = hash_file_blake3(file);
        ASSERT_TRUE(ours.has_value()) << ours.error().display();
        EXPECT_EQ(*ours, b3sum_of(file));
        // A digest of 32 bytes is 64 hex digits, and they must be lower case to equal b3sum's
        // text.
        EXPECT_EQ(ours->size(), 64u);
        EXPECT_EQ(ours->find_first_not_of("0123456789abcdef"), std::string::npos);
    }
}

TEST(Hasher, KnownVectorsForEmptyAndOneBlockOfZeros) {
    test::TempDir dir;
    test::write_file(dir / "empty", "");
    test::write_file(dir / "zeros", std::string(131072, '\0'));
    EXPECT_EQ(hash_file_blake3(dir / "empty").value(),
              "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
    EXPECT_EQ(hash_file_blake3(dir / "zeros").value(),
              "33badd2c738dbf1cbeebf3279bf6da04ee43995276f786ef8dd30fb708f16e95");
}

TEST(Hasher, OpenAndReadFailuresAnswerTheIoError) {
    test::TempDir dir;
    auto missing = hash_file_blake3(dir / "missing");
    ASSERT_FALSE(missing.has_value());
    // The code is the plain errno value, while the displayed text adds the number, 2 for ENOENT.
    EXPECT_EQ(missing.error().code, ENOENT);
    EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");

    // A folder opens for reading but its first read fails.
    auto folder = hash_file_blake3(dir.path());
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().code, EISDIR);
}

// Copies finish on several threads at once, so the first hashes of a run
// can start together. Meant to be the first hashes of its process (the
// sanitizer stage runs it alone, and ctest runs every test in a process of
// its own), where ThreadSanitizer sees any write the threads share.
TEST(Hasher, TheFirstHashesOfAProcessMayStartOnSeveralThreadsAtOnce) {
    test::TempDir dir;
    constexpr int kThreads = 8;
    std::vector<std::filesystem::path> files;
    for (int i = 0; i < kThreads; ++i) {
        files.push_back(dir / ("f" + std::to_string(i)));
        test::write_file(files.back(), std::string(5000 + 1000 * i, static_cast<char>('a' + i)));
    }
    // Sized before the threads start, so each thread writes only its own element and the vector
    // itself never changes under them.
    std::vector<std::string> together(kThreads);
    {
        // A starting gate: each thread counts itself down and spins until the count is 0, so none
        // begins hashing before all 8 are running. It is declared before `threads` so that it
        // outlives them: the jthreads join when they are destroyed, which happens first.
        std::atomic<int> waiting{kThreads};
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                waiting.fetch_sub(1);
                while (waiting.load() > 0) std::this_thread::yield();
                // Even threads hash through the file function and odd ones through the stream, so
                // both ways in compete for the first use.
                if (i % 2 == 0) {
                    auto h = hash_file_blake3(files[i]);
                    together[i] = h ? *h : "unreadable";
                } else {
                    Blake3Stream stream;
                    const std::string content = test::read_file(files[i]);
                    stream.update(content.data(), content.size());
                    together[i] = stream.finish();
                }
            });
    }
    // The digests are read only after the block above has joined the threads. The files differ in
    // letter and length, so a digest stored under the wrong index would not match.
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(together[i], b3sum_of(files[i])) << i;
}

}  // namespace
}  // namespace kv
