// The converter process under a user's own limits, as a user who is not
// root meets them: the limit on processes or threads, a memory limit lower
// than the converter's own, a core-file limit that would let a crash write
// the decoded photo to disk. Each answer names its true cause; none blames
// the photo's memory for what the computer refused, and none hangs.
//
// Every case runs in a child process that has given up root for an
// unprivileged user id before it sets the limit, so the kernel holds the
// limit as it would for that user.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "codec/converter_process.h"
#include "codec/fixtures/conversion_checks.h"
#include "codec/fixtures/image_fixtures.h"
#include "support/support.h"

namespace kv {
namespace {

namespace fsys = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// The sanitizers' runtimes start threads, reserve shadow memory and catch
// signals of their own inside the converter, and set no limit there.
constexpr bool kPlainBuild = kConverterLimitHolds;

constexpr uid_t kNobody = 65534;

// Becoming another user takes root; the suites run as root.
bool can_become_another_user() {
    return ::geteuid() == 0;
}

// A user id no process runs under, so that the kernel's count of its tasks
// (which the limit on processes holds) starts at the child alone.
uid_t unused_uid() {
    for (uid_t uid = 42400 + static_cast<uid_t>(::getpid() % 20000);; ++uid) {
        bool used = false;
        if (DIR* proc = ::opendir("/proc")) {
            while (const dirent* e = ::readdir(proc)) {
                struct stat st {};
                const std::string path = std::string("/proc/") + e->d_name;
                if (e->d_name[0] >= '1' && e->d_name[0] <= '9' && ::stat(path.c_str(), &st) == 0 &&
                    st.st_uid == uid)
                    used = true;
            }
            ::closedir(proc);
        }
        if (!used) return uid;
    }
}

// Hands `dir` and everything in it to `uid`.
void give_to(const fsys::path& dir, uid_t uid) {
    ASSERT_EQ(::chown(dir.c_str(), uid, uid), 0);
    for (const auto& e : fsys::recursive_directory_iterator(dir))
        ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0) << e.path();
}

struct ChildOutcome {
    bool ended = false;  // within the bound
    std::string text;    // what the child wrote
    std::chrono::milliseconds took{0};
};

// Runs `work` in a child that has become `uid` (and its group) and then
// called `limit`; answers what `work` returned. A child that has not ended
// within `bound` is killed.
ChildOutcome as_user(uid_t uid, const std::function<void()>& limit,
                     const std::function<std::string()>& work,
                     std::chrono::seconds bound = std::chrono::seconds(60)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    const auto start = SteadyClock::now();
    const pid_t pid = ::fork();
    if (pid < 0) return {};
    if (pid == 0) {
        ::close(fds[0]);
        std::string out;
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
            out = "could not become the user";
        } else {
            limit();
            out = work();
        }
        (void)write_all_fd(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    ChildOutcome outcome;
    const auto deadline = start + bound;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            outcome.ended = true;
            break;
        }
        outcome.text.append(buffer, static_cast<std::size_t>(n));
    }
    outcome.took =
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
    ::close(fds[0]);
    if (!outcome.ended) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return outcome;
}

void set_limit(int resource, rlim_t soft, rlim_t hard) {
    const rlimit rl{soft, hard};
    if (::setrlimit(resource, &rl) != 0) std::abort();
}

// "ok N" with a JPEG of N bytes in place, or the error's text.
std::string convert(const fsys::path& source, const fsys::path& destination,
                    ConverterProcessOptions options) {
    auto r = convert_heic_in_process(source, destination, 0.94f, options);
    if (!r) return r.error().display();
    const std::string jpeg = test::read_file(destination);
    if (jpeg.size() != *r || jpeg.rfind("\xFF\xD8\xFF", 0) != 0) return "a broken JPEG";
    return "ok";
}

ConverterProcessOptions real_converter() {
    ConverterProcessOptions o;
    o.program = KV_CONVERTER_BIN;
    // Catches a hang, far beyond what a failure at once takes.
    o.answer_within = std::chrono::seconds(20);
    return o;
}

const std::string kThreadLimit =
    "the converter could not start a thread: the limit on processes or threads is reached "
    "(Resource temporarily unavailable)";

// RLIMIT_NPROC counts every task of the user, threads included. With room
// for no process beside the caller the converter cannot start; with room
// for the converter alone its first thread fails; with a little more room
// the photo converts or fails at once, the same way; with room enough it
// converts. Never "memory", never a hang.
TEST(ConverterUserLimits, AtTheLimitOnProcessesAPhotoConvertsOrFailsAtOnceNamingThatLimit) {
    if (!can_become_another_user()) GTEST_SKIP() << "needs root, to become another user";
    if (!kPlainBuild) GTEST_SKIP() << "the sanitizer runtime's own threads";
    test::TempDir dir;
    test::write_heic(dir / "plain.heic", {});
    test::GridSpec grid;
    grid.tile.width = grid.tile.height = 64;
    grid.columns = grid.rows = 2;
    grid.canvas_width = grid.canvas_height = 128;
    test::write_grid_heic(dir / "grid.heic", grid);
    const uid_t uid = unused_uid();
    give_to(dir.path(), uid);
    const std::string cannot_start = std::string("the converter ") + KV_CONVERTER_BIN +
                                     " could not be started: the limit on processes or threads "
                                     "is reached (Resource temporarily unavailable)";
    struct Case {
        rlim_t tasks;  // the child's own included
        std::vector<std::string> answers;
    } cases[] = {
        {1, {cannot_start}},
        {2, {kThreadLimit}},
        {3, {"ok", kThreadLimit}},
        {4, {"ok", kThreadLimit}},
        {6, {"ok", kThreadLimit}},
        {10, {"ok", kThreadLimit}},
        {256, {"ok"}},
    };
    for (const char* photo : {"plain.heic", "grid.heic"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(photo) + ", tasks " + std::to_string(c.tasks));
            const ChildOutcome r = as_user(
                uid, [&] { set_limit(RLIMIT_NPROC, c.tasks, c.tasks); },
                [&] { return convert(dir / photo, dir / "out.jpg", real_converter()); });
            ASSERT_TRUE(r.ended) << "the child did not end within its bound";
            const bool expected =
                std::find(c.answers.begin(), c.answers.end(), r.text) != c.answers.end();
            EXPECT_TRUE(expected) << r.text;
            RecordProperty(std::string(photo) + ", tasks " + std::to_string(c.tasks), r.text);
            // At once: a hang would take the 20 s bound.
            EXPECT_LT(r.took, std::chrono::seconds(10));
            if (r.text != "ok") test::expect_nothing_left(dir / "out.jpg");
            std::error_code ec;
            fsys::remove(dir / "out.jpg", ec);
        }
    }
}

// The thread library answers EAGAIN alike when a thread's stack cannot be
// mapped and when the limit on processes is reached; the converter tells the
// two apart by asking the kernel for such a stack itself.
TEST(ConverterUserLimits, AThreadRefusedItsStackIsToldFromOneRefusedAtTheLimitOnProcesses) {
    if (!can_become_another_user()) GTEST_SKIP() << "needs root, to become another user";
    if (!kPlainBuild) GTEST_SKIP() << "the sanitizer runtime maps memory of its own for a thread";
    struct Case {
        const char* name;
        std::function<void()> limit;
        const char* answer;
    } cases[] = {
        {"no memory for one more mapping",
         [] {
             // What the process has mapped privately and writably already.
             std::ifstream in("/proc/self/status");
             std::uint64_t kib = 0;
             for (std::string line; std::getline(in, line);)
                 if (line.rfind("VmData:", 0) == 0) kib = std::stoull(line.substr(7));
             set_limit(RLIMIT_DATA, kib * 1024, kib * 1024);
         },
         "EAGAIN, the stack refused"},
        {"no room for one more task", [] { set_limit(RLIMIT_NPROC, 1, 1); },
         "EAGAIN, a stack available"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildOutcome r = as_user(unused_uid(), c.limit, [] {
            // A stack larger than any an ended thread (the encoder's that
            // made the fixtures) left in the thread library's cache, so
            // that it must map a new one.
            pthread_attr_t attr;
            pthread_attr_init(&attr);
            pthread_attr_setstacksize(&attr, (std::size_t{64} << 20) + 3 * 4096);
            pthread_t thread;
            const int e = ::pthread_create(
                &thread, &attr, [](void*) -> void* { return nullptr; }, nullptr);
            if (e == 0) {
                ::pthread_join(thread, nullptr);
                return std::string("started");
            }
            const bool available = thread_stack_available(&attr);
            return std::string(e == EAGAIN ? "EAGAIN" : std::strerror(e)) +
                   (available ? ", a stack available" : ", the stack refused");
        });
        ASSERT_TRUE(r.ended);
        EXPECT_EQ(r.text, c.answer);
    }
}

// A converter started through `sh` with the user's memory limit set as
// `ulimit` arguments say: the converter inherits it as it would from a
// user's shell, and its process id and parent stay those the program gave.
ConverterProcessOptions under_ulimit(const fsys::path& dir, const std::string& arguments) {
    const fsys::path script =
        dir / ("converter-ulimit" + std::to_string(std::hash<std::string>{}(arguments)));
    test::write_file(script, "#!/bin/sh\nulimit " + arguments + " || exit 9\nexec " +
                                 std::string(KV_CONVERTER_BIN) + " \"$@\"\n");
    fsys::permissions(script, fsys::perms::owner_all | fsys::perms::group_read |
                                  fsys::perms::group_exec | fsys::perms::others_read |
                                  fsys::perms::others_exec);
    ConverterProcessOptions o = real_converter();
    o.program = script;
    return o;
}

// The converter takes the lower of its own memory limit and the user's: a
// user's hard limit below its own is no reason to fail (a photo that fits
// converts), and a user's soft limit is never raised (a photo that needs
// more than it fails for want of memory, as the user's limit says).
TEST(ConverterUserLimits, TheConverterKeepsWithinTheUsersMemoryLimitsAndNeverRaisesThem) {
    if (!can_become_another_user()) GTEST_SKIP() << "needs root, to become another user";
    if (!kPlainBuild) GTEST_SKIP() << "the sanitizer builds set no limit";
    test::TempDir dir;
    // Its own limit is 112 MiB (the base and a share of 48 MiB); it
    // converts within about 50.
    test::HeicSpec spec;
    spec.width = 2048;
    spec.height = 1536;
    test::write_heic(dir / "in.heic", spec);
    struct Case {
        const char* name;
        std::string ulimit;  // KiB, as `ulimit -d` takes it
        std::string answer;
    } cases[] = {
        {"a hard limit below its own, room for the photo", "-d 92160", "ok"},
        {"a hard limit of 200 MiB", "-d 204800", "ok"},
        {"a soft limit below its own, room for the photo", "-S -d 92160", "ok"},
        {"a soft limit too small for the photo", "-S -d 24576",
         "the photo needs more memory than a conversion may use"},
        {"a hard limit too small for the photo", "-d 24576",
         "the photo needs more memory than a conversion may use"},
    };
    std::vector<std::pair<std::string, ConverterProcessOptions>> options;
    for (const Case& c : cases) options.emplace_back(c.name, under_ulimit(dir.path(), c.ulimit));
    give_to(dir.path(), kNobody);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const ChildOutcome r = as_user(
            kNobody, [] {},
            [&] { return convert(dir / "in.heic", dir / "out.jpg", options[i].second); });
        ASSERT_TRUE(r.ended);
        EXPECT_EQ(r.text, c.answer);
        if (r.text != "ok") test::expect_nothing_left(dir / "out.jpg");
        std::error_code ec;
        fsys::remove(dir / "out.jpg", ec);
    }
}

std::string proc_text(pid_t pid, const char* what) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + what);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The soft and hard core-file limits of a /proc/PID/limits text.
std::string core_limit_line(const std::string& limits) {
    std::istringstream in(limits);
    for (std::string line; std::getline(in, line);) {
        static constexpr char kName[] = "Max core file size";
        if (line.rfind(kName, 0) != 0) continue;
        std::istringstream fields(line.substr(sizeof kName - 1));
        std::string soft, hard;
        fields >> soft >> hard;
        return soft + " " + hard;
    }
    return "no core file limit";
}

// With `ulimit -c unlimited` a crash of the converter leaves no core file,
// which would hold the decoded photo in the folder the program was started
// from: the converter sets its own core-file limit to 0 first.
TEST(ConverterUserLimits, ACrashingConverterLeavesNoCoreFileWhateverTheUsersCoreLimit) {
    if (!can_become_another_user()) GTEST_SKIP() << "needs root, to become another user";
    if (!kPlainBuild) GTEST_SKIP() << "the sanitizer runtime catches the crash itself";
    test::TempDir dir;
    test::HeicSpec spec;
    spec.width = 512;
    spec.height = 512;
    test::write_heic(dir / "in.heic", spec);
    give_to(dir.path(), kNobody);
    // The JPEG goes into a pipe of one page that this test never drains:
    // the converter, the photo decoded, waits on its write until crashed.
    int jpeg[2], report[2];
    ASSERT_EQ(::pipe2(jpeg, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    ASSERT_GT(::fcntl(jpeg[1], F_SETPIPE_SZ, 4096), 0);
    const int source = ::open((dir / "in.heic").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(source, 0);
    const std::string parent = std::to_string(::getpid());
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        set_limit(RLIMIT_CORE, RLIM_INFINITY, RLIM_INFINITY);
        if (::chdir(dir.path().c_str()) != 0 || ::setgroups(0, nullptr) != 0 ||
            ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(120);
        // Each first above its place, so that none is closed by another's
        // placing (or kept close-on-exec by landing on its own place); dup2
        // clears close-on-exec on the placed copies.
        const int handed[] = {::fcntl(source, F_DUPFD_CLOEXEC, 10),
                              ::fcntl(jpeg[1], F_DUPFD_CLOEXEC, 10),
                              ::fcntl(report[1], F_DUPFD_CLOEXEC, 10)};
        if (::dup2(handed[0], kConverterSourceFd) < 0 ||
            ::dup2(handed[1], kConverterOutputFd) < 0 || ::dup2(handed[2], kConverterReportFd) < 0)
            ::_exit(121);
        ::execl(KV_CONVERTER_BIN, KV_CONVERTER_BIN, "268435456", "0.94", parent.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(122);
    }
    ::close(source);
    ::close(jpeg[1]);
    ::close(report[1]);
    pollfd p{jpeg[0], POLLIN, 0};
    const bool writing = ::poll(&p, 1, 20000) == 1 && (p.revents & POLLIN);
    const std::string limits = proc_text(pid, "limits");
    ::kill(pid, SIGSEGV);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(jpeg[0]);
    ::close(report[0]);
    EXPECT_TRUE(writing) << "the converter never wrote its JPEG";
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    EXPECT_FALSE(WCOREDUMP(status));
    EXPECT_EQ(core_limit_line(limits), "0 0") << limits;
    for (const auto& e : fsys::directory_iterator(dir.path()))
        EXPECT_NE(e.path().filename().string().rfind("core", 0), 0u) << e.path();
}

}  // namespace
}  // namespace kv
