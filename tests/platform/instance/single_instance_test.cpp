#include "platform/instance/single_instance.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <span>
#include <thread>

#include "device/ffi/storage/e2e/fuse_daemon.h"
#include "support/support.h"

namespace kv::instance {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A data folder and a runtime folder of their own, in one temporary folder.
struct Folders {
    test::TempDir root;
    fs::path data(const std::string& name = "a") const {
        fs::create_directories(root / ("data-" + name));
        return root / ("data-" + name);
    }
    fs::path runtime(const std::string& name = "rt") const { return root / name; }
};

GuardOptions options_for(const fs::path& data, const fs::path& runtime) {
    GuardOptions o;
    o.data_dir = data;
    o.runtime_dir = runtime;
    o.connect_attempts = 20;
    o.connect_pause = 10ms;
    return o;
}

TEST(SingleInstance, ASecondProcessWithTheSameDataFolderHandsOverItsArguments) {
    Folders f;
    // Declared before the guard: its listening thread calls back into it
    // until the guard is destroyed.
    std::promise<Handover> got;
    auto fut = got.get_future();  // before the listening thread can answer
    auto first = acquire(options_for(f.data(), f.runtime()), {});
    ASSERT_TRUE(first) << first.error();
    auto& guard = std::get<std::unique_ptr<Guard>>(*first);
    EXPECT_EQ(guard->handover_error(), "");
    guard->listen([&](const Handover& h) {
        got.set_value(h);
        return true;
    });

    auto second =
        acquire(options_for(f.data(), f.runtime()), Handover{{"--x", "photo.jpg"}, "/home/u"});
    ASSERT_TRUE(second) << second.error();
    ASSERT_TRUE(std::holds_alternative<Handover>(*second));
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    auto h = fut.get();
    EXPECT_EQ(h.args, (std::vector<std::string>{"--x", "photo.jpg"}));
    EXPECT_EQ(h.cwd, "/home/u");
}

TEST(SingleInstance, ProcessesWithDifferentDataFoldersDoNotHandOver) {
    Folders f;
    auto a = acquire(options_for(f.data("a"), f.runtime()), {});
    auto b = acquire(options_for(f.data("b"), f.runtime()), {});
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<Guard>>(*a));
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<Guard>>(*b));
}

TEST(SingleInstance, TheSameDataFolderMeetsTheSameLockWhateverTheRuntimeFolderOrPath) {
    Folders f;
    const fs::path data = f.data();
    fs::create_directory_symlink(data, f.root / "link");
    std::promise<void> called;              // outlives the guard that calls it, as above
    auto was_called = called.get_future();  // before the listening thread can answer
    auto first = acquire(options_for(data, f.runtime("rt-1")), {});
    ASSERT_TRUE(first) << first.error();
    auto& guard = std::get<std::unique_ptr<Guard>>(*first);
    guard->listen([&](const Handover&) {
        called.set_value();
        return true;
    });
    // The lock lives in the data folder; the second process learns there
    // where the first listens, though its own runtime folder is another.
    auto second = acquire(options_for(f.root / "link", f.runtime("rt-2")), Handover{{"x"}, "/"});
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(std::holds_alternative<Handover>(*second));
    EXPECT_EQ(was_called.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(fs::exists(data / kLockFileName));
    EXPECT_FALSE(fs::exists(f.runtime("rt-2")));
}

TEST(SingleInstance, ACallerOfAnotherUserIsRefusedAndTheDataFolderStaysHeld) {
    Folders f;
    auto o = options_for(f.data(), f.runtime());
    o.peer_uid = [](int) -> std::optional<uid_t> { return 4242; };  // someone else
    std::atomic<bool> called{false};  // outlives the guard that calls it, as above
    auto first = acquire(o, {});
    ASSERT_TRUE(first);
    auto& guard = std::get<std::unique_ptr<Guard>>(*first);
    guard->listen([&](const Handover&) {
        called = true;
        return true;
    });
    auto second = acquire(options_for(f.data(), f.runtime()), Handover{{"x"}, "/"});
    ASSERT_TRUE(second) << second.error();
    ASSERT_TRUE(std::holds_alternative<HeldElsewhere>(*second));
    EXPECT_EQ(std::get<HeldElsewhere>(*second).reason,
              "the running instance refused the hand-over");
    EXPECT_EQ(guard->refused(), 1u);
    EXPECT_FALSE(called);
}

TEST(SingleInstance, WithoutAUsableRuntimeFolderTheDataFolderIsHeldWithoutHandOver) {
    Folders f;
    auto o = options_for(f.data(), f.runtime());
    fs::create_directories(o.runtime_dir);
    fs::permissions(o.runtime_dir, fs::perms::all);
    auto r = acquire(o, {});
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Guard>>(*r));
    auto& guard = std::get<std::unique_ptr<Guard>>(*r);
    EXPECT_NE(guard->handover_error().find("not a private folder"), std::string::npos)
        << guard->handover_error();
    guard->listen([](const Handover&) { return true; });

    // A later process learns at once that it cannot hand over, and does not
    // become a second instance.
    auto second = acquire(options_for(f.data(), f.runtime("rt-ok")), Handover{{"x"}, "/"});
    ASSERT_TRUE(second) << second.error();
    ASSERT_TRUE(std::holds_alternative<HeldElsewhere>(*second));
    EXPECT_EQ(std::get<HeldElsewhere>(*second).reason, "the running instance accepts no hand-over");
}

TEST(SingleInstance, TheLockIsFreedWhenTheGuardGoes) {
    Folders f;
    {
        auto a = acquire(options_for(f.data(), f.runtime()), {});
        ASSERT_TRUE(a);
        EXPECT_TRUE(std::holds_alternative<std::unique_ptr<Guard>>(*a));
    }
    auto again = acquire(options_for(f.data(), f.runtime()), {});
    ASSERT_TRUE(again);
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<Guard>>(*again));
}

// A start on a thread of its own, as a later process would be, with its
// outcome and whether it began waiting for a leaving instance. `outcome` is
// read only once `answered`.
struct Start {
    std::atomic<bool> waiting{false};
    std::atomic<bool> answered{false};
    Expected<std::variant<std::unique_ptr<Guard>, Handover, HeldElsewhere>, GuardError> outcome =
        fail(GuardError{"lock", {}, "not answered"});
    std::thread thread;

    void begin(GuardOptions o, Handover h) {
        o.on_waiting_for_leaving = [this] { waiting = true; };
        thread = std::thread([this, o = std::move(o), h = std::move(h)]() mutable {
            outcome = acquire(std::move(o), std::move(h));
            answered = true;
        });
    }
    bool became_instance() const {
        return answered && outcome && std::holds_alternative<std::unique_ptr<Guard>>(*outcome);
    }
    ~Start() {
        if (thread.joinable()) thread.join();
    }
};

// A bound against a hang, not a timing check.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(5ms);
    return done();
}

// The start that became the new instance, once one has; null if none did
// within the bound.
Start* new_instance(std::span<Start> starts) {
    Start* instance = nullptr;
    eventually([&] {
        for (auto& s : starts)
            if (s.became_instance()) instance = &s;
        return instance != nullptr;
    });
    return instance;
}

// Joins every start and checks that each but `instance` handed its launch
// over; `handed_over` counts them.
void expect_the_others_handed_over(std::span<Start> starts, const Start* instance,
                                   int& handed_over) {
    for (auto& s : starts) s.thread.join();
    for (auto& s : starts) {
        ASSERT_TRUE(s.outcome) << s.outcome.error();
        if (&s == instance) continue;
        ASSERT_TRUE(std::holds_alternative<Handover>(*s.outcome))
            << (std::holds_alternative<HeldElsewhere>(*s.outcome)
                    ? std::get<HeldElsewhere>(*s.outcome).reason
                    : "a second instance");
        ++handed_over;
    }
}

// Three starts while the instance on `data` is leaving: none becomes the
// instance while it holds the folder; once it has gone one does, and the
// other two hand over to it.
void expect_starts_wait_for_the_leaving_instance(const fs::path& data, const fs::path& runtime) {
    std::atomic<int> handed_to_leaving{0};
    std::atomic<int> handed_to_new{0};
    // Before the leaving guard: a test that stops early lets it go first, and
    // the starts waiting for it can then be joined.
    Start starts[3];
    auto first = acquire(options_for(data, runtime), {});
    ASSERT_TRUE(first) << first.error();
    auto leaving = std::move(std::get<std::unique_ptr<Guard>>(*first));
    leaving->listen([&](const Handover&) {
        ++handed_to_leaving;
        return true;
    });
    leaving->leave();

    for (int n = 0; n < 3; ++n)
        starts[n].begin(options_for(data, runtime), Handover{{std::to_string(n)}, "/"});
    ASSERT_TRUE(eventually([&] {
        for (auto& s : starts)
            if (!s.waiting) return false;
        return true;
    }));
    // Nobody becomes the instance while the leaving one still holds the
    // data folder.
    for (auto& s : starts) EXPECT_FALSE(s.answered);

    leaving.reset();
    // One becomes the instance; the others then hand over to it rather than
    // wait on or run beside it.
    Start* instance = new_instance(starts);
    ASSERT_NE(instance, nullptr);
    std::get<std::unique_ptr<Guard>>(*instance->outcome)->listen([&](const Handover&) {
        ++handed_to_new;
        return true;
    });
    int handed_over = 0;
    ASSERT_NO_FATAL_FAILURE(expect_the_others_handed_over(starts, instance, handed_over));
    EXPECT_EQ(handed_over, 2);
    EXPECT_EQ(handed_to_new.load(), 2);
    EXPECT_EQ(handed_to_leaving.load(), 0);
}

TEST(SingleInstance, StartsWhileTheInstanceIsLeavingWaitForItThenOneBecomesTheInstance) {
    Folders f;
    expect_starts_wait_for_the_leaving_instance(f.data(), f.runtime());
}

// A program that holds the data folder and is leaving, in a process of its
// own that never ends: its exit hangs, and the user kills it.
class HungLeavingProgram {
  public:
    explicit HungLeavingProgram(const fs::path& data) {
        const std::string lock = (data / kLockFileName).string();
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only system calls here: the test process may have threads.
            constexpr char kRecord[] = "leaving\n";
            const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::ftruncate(fd, 0) != 0 ||
                ::write(fd, kRecord, sizeof kRecord - 1) !=
                    static_cast<ssize_t>(sizeof kRecord - 1))
                ::_exit(1);
            (void)!::write(ready[1], "r", 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        pollfd p{ready[0], POLLIN, 0};
        char c;
        ready_ = pid_ > 0 && ::poll(&p, 1, 20000) == 1 && ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
    }
    ~HungLeavingProgram() { kill(); }
    HungLeavingProgram(const HungLeavingProgram&) = delete;
    HungLeavingProgram& operator=(const HungLeavingProgram&) = delete;

    bool ready() const { return ready_; }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

// No timer of the start gives up on a leaving program: it waits while the
// program lives, and takes over once it is gone.
TEST(SingleInstance, AStartWaitsForALeavingProgramThatHangsUntilItIsKilledThenBecomesTheInstance) {
    Folders f;
    const fs::path data = f.data();
    Start start;  // joined after the program is killed, should the test stop early
    HungLeavingProgram leaving(data);
    ASSERT_TRUE(leaving.ready());
    start.begin(options_for(data, f.runtime()), Handover{{"x"}, "/"});
    ASSERT_TRUE(eventually([&] { return start.waiting.load(); }));
    // Well past the start's attempts to reach a running instance.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(start.answered) << "the start stopped waiting for a program still leaving";
    leaving.kill();
    ASSERT_TRUE(eventually([&] { return start.answered.load(); }));
    start.thread.join();
    ASSERT_TRUE(start.outcome) << start.outcome.error();
    EXPECT_TRUE(start.became_instance()) << (std::holds_alternative<HeldElsewhere>(*start.outcome)
                                                 ? std::get<HeldElsewhere>(*start.outcome).reason
                                                 : "handed over");
}

// A lock file of the data folder, taken by the test.
struct TakenLock {
    int fd;
    explicit TakenLock(const fs::path& p, int operation = LOCK_EX)
        : fd(::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd >= 0 && ::flock(fd, operation) != 0) release();
    }
    ~TakenLock() { release(); }
    TakenLock(const TakenLock&) = delete;
    TakenLock& operator=(const TakenLock&) = delete;
    bool held() const { return fd >= 0; }
    void release() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// A start that finds the data folder free while another start is at the
// gate (waiting for the leaving program that has just let go) leaves the
// folder to that one, which would otherwise go on waiting on the lock behind
// a running instance; it becomes the instance only once the gate is passed.
TEST(SingleInstance, AStartThatFindsTheFolderFreeLetsTheStartAtTheGateGoFirst) {
    Folders f;
    const fs::path data = f.data();
    // The record of the program that has just let go, cleared by whichever
    // start takes the lock.
    test::write_file(data / kLockFileName, "leaving\n");
    Start late;  // joined after the gate is let go, should the test stop early
    TakenLock at_gate(data / kGateFileName);  // the test is the start at the gate
    ASSERT_TRUE(at_gate.held());
    late.begin(options_for(data, f.runtime()), Handover{{"late"}, "/"});
    // It took the lock (the record is cleared), then let it go.
    const bool let_go = eventually([&] {
        if (fs::file_size(data / kLockFileName) != 0) return false;
        TakenLock lock(data / kLockFileName, LOCK_EX | LOCK_NB);
        return lock.held() || late.answered;
    });
    EXPECT_TRUE(let_go);
    EXPECT_FALSE(late.answered) << "the start became the instance past a start at the gate";
    at_gate.release();
    ASSERT_TRUE(eventually([&] { return late.answered.load(); }));
    late.thread.join();
    ASSERT_TRUE(late.outcome) << late.outcome.error();
    EXPECT_TRUE(late.became_instance());
}

// Starts race the beginning of the leave: each is acted on by the instance
// before it leaves, or waits and then finds a new instance; none is lost,
// none is acted on twice, and one instance at most runs after.
TEST(SingleInstance, NoStartIsLostWhileTheInstanceBeginsToLeave) {
    Folders f;
    std::atomic<int> handed_to_leaving{0};
    std::atomic<int> handed_to_new{0};
    constexpr int kStarts = 8;
    Start starts[kStarts];  // before the leaving guard, as above
    auto first = acquire(options_for(f.data(), f.runtime()), {});
    ASSERT_TRUE(first) << first.error();
    auto leaving = std::move(std::get<std::unique_ptr<Guard>>(*first));
    leaving->listen([&](const Handover&) {
        ++handed_to_leaving;
        return true;
    });

    for (int n = 0; n < kStarts; ++n)
        starts[n].begin(options_for(f.data(), f.runtime()), Handover{{std::to_string(n)}, "/"});
    leaving->leave();
    // Every start has been answered by the leaving instance or waits for it.
    ASSERT_TRUE(eventually([&] {
        for (auto& s : starts)
            if (!s.waiting && !s.answered) return false;
        return true;
    }));
    const int acted_before = handed_to_leaving.load();
    leaving.reset();
    bool any_waited = false;
    for (auto& s : starts) any_waited = any_waited || s.waiting;
    Start* instance = nullptr;
    if (any_waited) {
        instance = new_instance(starts);
        ASSERT_NE(instance, nullptr);
        std::get<std::unique_ptr<Guard>>(*instance->outcome)->listen([&](const Handover&) {
            ++handed_to_new;
            return true;
        });
    }
    int handed_over = 0;
    ASSERT_NO_FATAL_FAILURE(expect_the_others_handed_over(starts, instance, handed_over));
    EXPECT_EQ(handed_to_leaving.load(), acted_before);
    EXPECT_EQ(handed_to_leaving.load() + handed_to_new.load(), handed_over);
    EXPECT_EQ(handed_over + (instance ? 1 : 0), kStarts);
}

// A start stopped half-way (suspended by the user, say): connected to the
// running instance's socket, it has sent `said` and sends nothing more.
class StalledCaller {
  public:
    StalledCaller(const fs::path& data, const std::string& said) {
        std::string record = test::read_file(data / kLockFileName);
        const std::string prefix = "socket ";
        if (record.rfind(prefix, 0) != 0 || record.back() != '\n') return;
        const std::string path = record.substr(prefix.size(), record.size() - prefix.size() - 1);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path.size() >= sizeof addr.sun_path) return;
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::send(fd_, said.data(), said.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(said.size()))
            hang_up();
    }
    ~StalledCaller() { hang_up(); }
    StalledCaller(const StalledCaller&) = delete;
    StalledCaller& operator=(const StalledCaller&) = delete;

    bool connected() const { return fd_ >= 0; }
    // Whether the running instance closed the connection without an answer
    // within `limit`.
    bool dropped_within(std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
        char c;
        return ::recv(fd_, &c, 1, MSG_DONTWAIT) == 0;
    }
    void hang_up() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

// The credential check, counting the callers the listener has accepted.
PeerUidFn counting_peer_uid(std::atomic<int>& accepted) {
    return [&accepted, real = peer_uid_from_socket()](int fd) {
        auto uid = real(fd);
        ++accepted;
        return uid;
    };
}

// The program ends (its guard leaves, or goes) while a caller that never
// finishes its hand-over is being read: the end does not wait for the
// caller, whose read limit lies far beyond the test's bound.
TEST(SingleInstance, TheExitIsNotHeldByACallerThatNeverFinishesItsHandOver) {
    struct Case {
        const char* name;
        std::string said;
        bool leaves_first;  // false: the guard is dropped without `leave`
    };
    const Case cases[] = {
        {"silent, then leave", "", true},
        {"silent, then the guard goes", "", false},
        {"half a hand-over, then leave", R"({"args":["x")", true},
        {"half a hand-over, then the guard goes", R"({"args":["x")", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folders f;
        std::atomic<int> accepted{0};  // outlives the guard that counts, as above
        auto o = options_for(f.data(), f.runtime());
        o.handover_read_limit = 600s;
        o.peer_uid = counting_peer_uid(accepted);
        auto first = acquire(o, {});
        ASSERT_TRUE(first) << first.error();
        auto guard = std::move(std::get<std::unique_ptr<Guard>>(*first));
        guard->listen([](const Handover&) { return true; });
        StalledCaller caller(f.data(), c.said);
        ASSERT_TRUE(caller.connected());
        ASSERT_TRUE(eventually([&] { return accepted.load() == 1; }));

        std::promise<void> ended;
        auto has_ended = ended.get_future();
        std::thread ending([&] {
            if (c.leaves_first)
                guard->leave();
            else
                guard.reset();
            ended.set_value();
        });
        const bool in_time = has_ended.wait_for(5s) == std::future_status::ready;
        const bool dropped = in_time && caller.dropped_within(5s);
        // Lets a listener that waits on the caller go on, so that the end can
        // be joined either way.
        caller.hang_up();
        ending.join();
        EXPECT_TRUE(in_time) << "the end waited on a caller that said nothing";
        EXPECT_TRUE(dropped) << "the caller was answered or kept";
    }
}

// A caller that stays silent past the read limit is dropped, and the start
// behind it is served as usual.
TEST(SingleInstance, ACallerSilentPastTheReadLimitIsDroppedAndTheNextStartIsServed) {
    Folders f;
    std::atomic<int> accepted{0};  // outlive the guard that uses them, as above
    std::atomic<int> handed{0};
    auto o = options_for(f.data(), f.runtime());
    o.handover_read_limit = 300ms;
    o.peer_uid = counting_peer_uid(accepted);
    auto first = acquire(o, {});
    ASSERT_TRUE(first) << first.error();
    auto& guard = std::get<std::unique_ptr<Guard>>(*first);
    guard->listen([&](const Handover& h) {
        if (h.args == std::vector<std::string>{"later"}) ++handed;
        return true;
    });
    StalledCaller silent(f.data(), "");
    ASSERT_TRUE(silent.connected());
    ASSERT_TRUE(eventually([&] { return accepted.load() == 1; }));

    Start later;
    later.begin(options_for(f.data(), f.runtime()), Handover{{"later"}, "/"});
    const bool dropped = silent.dropped_within(5s);
    const bool served = dropped && eventually([&] { return later.answered.load(); });
    // Lets a listener still reading the silent caller go on, so that the
    // later start can be joined either way.
    silent.hang_up();
    later.thread.join();
    EXPECT_TRUE(dropped) << "the silent caller was kept past its read limit";
    EXPECT_TRUE(served) << "the start behind the silent caller was not served";
    ASSERT_TRUE(later.outcome) << later.outcome.error();
    EXPECT_TRUE(std::holds_alternative<Handover>(*later.outcome));
    EXPECT_EQ(handed.load(), 1);
    EXPECT_EQ(guard->refused(), 0u);
}

// The window is gone before the instance leaves (it still waits for work to
// end): the start it could not take is told the instance is leaving, later
// starts are not offered to it at all, and once it has gone one start
// becomes the instance and the other hands over to that one.
TEST(SingleInstance, AStartTheWindowDidNotTakeWaitsForTheInstanceToGoThenTakesOver) {
    Folders f;
    std::atomic<int> offered_to_leaving{0};  // outlive the guards that count, as above
    std::atomic<int> handed_to_new{0};
    Start starts[2];  // before the leaving guard, as above
    auto first = acquire(options_for(f.data(), f.runtime()), {});
    ASSERT_TRUE(first) << first.error();
    auto leaving = std::move(std::get<std::unique_ptr<Guard>>(*first));
    leaving->listen([&](const Handover&) {
        ++offered_to_leaving;
        return false;
    });

    starts[0].begin(options_for(f.data(), f.runtime()), Handover{{"0"}, "/"});
    ASSERT_TRUE(eventually([&] { return starts[0].waiting.load(); }));
    starts[1].begin(options_for(f.data(), f.runtime()), Handover{{"1"}, "/"});
    ASSERT_TRUE(eventually([&] { return starts[1].waiting.load(); }));
    for (auto& s : starts) EXPECT_FALSE(s.answered);
    EXPECT_EQ(offered_to_leaving.load(), 1);

    leaving->leave();
    for (auto& s : starts) EXPECT_FALSE(s.answered);
    leaving.reset();
    Start* instance = new_instance(starts);
    ASSERT_NE(instance, nullptr);
    std::get<std::unique_ptr<Guard>>(*instance->outcome)->listen([&](const Handover&) {
        ++handed_to_new;
        return true;
    });
    int handed_over = 0;
    ASSERT_NO_FATAL_FAILURE(expect_the_others_handed_over(starts, instance, handed_over));
    EXPECT_EQ(handed_over, 1);
    EXPECT_EQ(handed_to_new.load(), 1);
    EXPECT_EQ(offered_to_leaving.load(), 1);
}

// The entries of `dir` whose names begin with `prefix`.
std::vector<fs::path> entries_named(const fs::path& dir, const std::string& prefix) {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
    return out;
}

// Something other than a lock file of this user's at a guard file's name;
// `intact` tells whether what was set aside is still exactly that.
struct OddFile {
    const char* name;
    bool needs_root;  // to make another user's file
    std::function<void(const fs::path& at, const fs::path& elsewhere)> make;
    std::function<bool(const fs::path& aside, const fs::path& elsewhere)> intact;
};

const OddFile kOddFiles[] = {
    {"a link to a file elsewhere", false,
     [](const fs::path& at, const fs::path& elsewhere) {
         test::write_file(elsewhere / "target", "not a lock\n");
         fs::create_symlink(elsewhere / "target", at);
     },
     [](const fs::path& aside, const fs::path& elsewhere) {
         return fs::is_symlink(aside) && fs::read_symlink(aside) == elsewhere / "target" &&
                test::read_file(elsewhere / "target") == "not a lock\n";
     }},
    {"a dangling link", false,
     [](const fs::path& at, const fs::path& elsewhere) {
         fs::create_symlink(elsewhere / "nothing", at);
     },
     [](const fs::path& aside, const fs::path& elsewhere) {
         return fs::is_symlink(aside) && !fs::exists(elsewhere / "nothing");
     }},
    {"a folder", false,
     [](const fs::path& at, const fs::path&) { test::write_file(at / "kept.jpg", "photo"); },
     [](const fs::path& aside, const fs::path&) {
         return fs::is_directory(fs::symlink_status(aside)) &&
                test::read_file(aside / "kept.jpg") == "photo";
     }},
    {"a FIFO", false,
     [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
     [](const fs::path& aside, const fs::path&) { return fs::is_fifo(fs::symlink_status(aside)); }},
    {"another user's 0600 file", true,
     [](const fs::path& at, const fs::path&) {
         test::write_file(at, "socket /nowhere/instance.sock\n");
         ASSERT_EQ(::chmod(at.c_str(), 0600), 0);
         ASSERT_EQ(::chown(at.c_str(), 4242, 4242), 0);
     },
     [](const fs::path& aside, const fs::path&) {
         struct stat st {};
         return ::lstat(aside.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 4242 &&
                test::read_file(aside) == "socket /nowhere/instance.sock\n";
     }},
};

// Lets every start that became an instance serve hand-overs (counted in
// `handed`) until all starts have answered, then joins them; answers how
// many became an instance and counts in `handed_over` those that handed
// their launch over. Should two become instances, both serve, so that no
// start waits on one that never listens.
int instances_once_settled(std::span<Start> starts, std::atomic<int>& handed, int& handed_over) {
    std::vector<bool> serving(starts.size(), false);
    eventually([&] {
        bool all = true;
        for (std::size_t i = 0; i < starts.size(); ++i) {
            if (!starts[i].answered) {
                all = false;
            } else if (!serving[i] && starts[i].became_instance()) {
                serving[i] = true;
                std::get<std::unique_ptr<Guard>>(*starts[i].outcome)
                    ->listen([&handed](const Handover&) {
                        ++handed;
                        return true;
                    });
            }
        }
        return all;
    });
    for (auto& s : starts) s.thread.join();
    int instances = 0;
    for (auto& s : starts) {
        EXPECT_TRUE(s.outcome) << s.outcome.error();
        if (s.became_instance()) ++instances;
        if (s.outcome && std::holds_alternative<Handover>(*s.outcome)) ++handed_over;
        if (s.outcome && std::holds_alternative<HeldElsewhere>(*s.outcome))
            ADD_FAILURE() << std::get<HeldElsewhere>(*s.outcome).reason;
    }
    return instances;
}

// Three starts at once on the data folder `data` whose guard file `file` is
// `odd`, made in `backing` (the folder itself, or what a filesystem mounted
// there shows): the odd file is set aside once and intact, one start becomes
// the instance on a file made anew, and the other two hand over to it.
void expect_three_starts_on_an_odd_file_make_one_instance(const fs::path& data,
                                                          const fs::path& backing,
                                                          const fs::path& runtime,
                                                          const fs::path& elsewhere,
                                                          const char* file, const OddFile& odd) {
    fs::create_directories(elsewhere);
    ASSERT_NO_FATAL_FAILURE(odd.make(backing / file, elsewhere));
    std::atomic<int> handed{0};  // outlives the guards that count
    Start starts[3];
    for (int n = 0; n < 3; ++n)
        starts[n].begin(options_for(data, runtime), Handover{{std::to_string(n)}, "/"});
    int handed_over = 0;
    EXPECT_EQ(instances_once_settled(starts, handed, handed_over), 1);
    EXPECT_EQ(handed_over, 2);
    EXPECT_EQ(handed.load(), 2);

    struct stat st {};
    ASSERT_EQ(::lstat((data / file).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    auto aside = entries_named(backing, std::string(file) + ".aside-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(odd.intact(aside[0], elsewhere)) << aside[0];
}

TEST(SingleInstance, ThreeStartsAtOnceOnAnOddLockOrGateFileMakeOneInstance) {
    for (const char* file : {kLockFileName, kGateFileName}) {
        for (const auto& odd : kOddFiles) {
            SCOPED_TRACE(std::string(file) + ": " + odd.name);
            if (odd.needs_root && ::geteuid() != 0) continue;
            Folders f;
            const fs::path data = f.data();
            expect_three_starts_on_an_odd_file_make_one_instance(data, data, f.runtime(),
                                                                 f.root / "elsewhere", file, odd);
        }
    }
}

// Many starts race to set one odd lock aside: whichever looks last must not
// move the file another has just made and locked, or two would hold a lock.
TEST(SingleInstance, StartsSettingOneOddLockAsideAtOnceNeverMakeTwoInstances) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        Folders f;
        const fs::path data = f.data();
        fs::create_symlink(f.root / "nothing", data / kLockFileName);
        std::atomic<int> handed{0};  // outlives the guards that count
        constexpr int kStarts = 8;
        Start starts[kStarts];
        for (int n = 0; n < kStarts; ++n)
            starts[n].begin(options_for(data, f.runtime()), Handover{{std::to_string(n)}, "/"});
        int handed_over = 0;
        EXPECT_EQ(instances_once_settled(starts, handed, handed_over), 1);
        EXPECT_EQ(handed_over, kStarts - 1);
        EXPECT_EQ(handed.load(), kStarts - 1);
        EXPECT_EQ(entries_named(data, std::string(kLockFileName) + ".aside-").size(), 1u);
    }
}

// What a start of an ordinary user answers, run in a child process with
// that user's credentials (the tests run as root, whom no file mode stops).
// Only the guard's acquisition runs there, which starts no thread.
struct UserStart {
    bool ran = false;
    std::string outcome;  // "error: <text>", "instance", "handed over" or "held elsewhere"
    std::string gate_unusable;
};

UserStart start_as_user(const fs::path& data, const fs::path& runtime, uid_t uid) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
            ::setresuid(uid, uid, uid) != 0)
            ::_exit(2);
        std::string gate;
        auto o = options_for(data, runtime);
        o.own_uid = uid;
        o.on_gate_unusable = [&gate](const GuardError& why) { gate = why.text(); };
        auto r = acquire(o, Handover{{"x"}, "/"});
        std::string said = !r ? "error: " + r.error().text()
                           : std::holds_alternative<std::unique_ptr<Guard>>(*r) ? "instance"
                           : std::holds_alternative<Handover>(*r)               ? "handed over"
                                                                                : "held elsewhere";
        said += '\n' + gate;
        (void)!::write(out[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(out[1]);
    UserStart s;
    std::string said;
    char buf[4096];
    // The child only makes a few system calls; the bound is against a hang.
    for (pollfd p{out[0], POLLIN, 0}; ::poll(&p, 1, 20000) == 1;) {
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        said.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    if (pid > 0) {
        ::kill(pid, SIGKILL);  // no-op once it has ended
        ::waitpid(pid, &status, 0);
    }
    const auto nl = said.find('\n');
    if (nl == std::string::npos) return s;
    s.ran = true;
    s.outcome = said.substr(0, nl);
    s.gate_unusable = said.substr(nl + 1);
    return s;
}

constexpr uid_t kUser = 65534;

// A data folder shared under root with the sticky bit, and the user's own
// runtime folder: the user makes files in it, but may not move root's.
struct SharedFolder {
    test::TempDir root;
    fs::path data = root / "data";
    fs::path runtime = root / "rt";
    SharedFolder() {
        EXPECT_EQ(::chmod(root.path().c_str(), 0755), 0);
        fs::create_directories(data);
        EXPECT_EQ(::chmod(data.c_str(), 01777), 0);
        fs::create_directories(runtime);
        EXPECT_EQ(::chown(runtime.c_str(), kUser, kUser), 0);
        EXPECT_EQ(::chmod(runtime.c_str(), 0700), 0);
    }
    // A file of root's, mode 0600, as a start under sudo leaves it.
    void roots_file(const char* name) {
        test::write_file(data / name, "");
        EXPECT_EQ(::chmod((data / name).c_str(), 0600), 0);
    }
};

TEST(SingleInstance, ALockThatCanNeitherBeUsedNorSetAsideIsAnErrorNamingIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "making another user's files needs root";
    SharedFolder f;
    f.roots_file(kLockFileName);
    auto s = start_as_user(f.data, f.runtime, kUser);
    ASSERT_TRUE(s.ran);
    EXPECT_EQ(s.outcome, "error: the single-instance lock \"" + (f.data / kLockFileName).string() +
                             "\" is in the way: it is a file of another user (uid 0), and it "
                             "could not be set aside: Operation not permitted");
    EXPECT_TRUE(entries_named(f.data, std::string(kLockFileName) + ".aside-").empty());
}

TEST(SingleInstance, AGateThatCanNeitherBeUsedNorSetAsideLeavesTheStartUnderTheLockAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "making another user's files needs root";
    SharedFolder f;
    f.roots_file(kGateFileName);
    auto s = start_as_user(f.data, f.runtime, kUser);
    ASSERT_TRUE(s.ran);
    EXPECT_EQ(s.outcome, "instance");
    EXPECT_EQ(s.gate_unusable, "the single-instance gate \"" + (f.data / kGateFileName).string() +
                                   "\" is in the way: it is a file of another user (uid 0), and "
                                   "it could not be set aside: Operation not permitted");
    struct stat st {};
    ASSERT_EQ(::lstat((f.data / kLockFileName).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser);
}

// A start that is setting a guard file aside is stopped half-way (the test
// holds the data folder's lock in its place): a later start that finds the
// lock and gate files fine needs no one's leave, and one that would set it aside too
// waits for at most `set_aside_wait`, then ends naming the file rather than
// move what the stopped start may have just made.
TEST(SingleInstance, AStartThatWouldSetTheLockAsideWhileAnotherIsStoppedDoingSoEndsNamingIt) {
    struct Case {
        const char* name;
        bool odd_lock;
    } const cases[] = {{"the lock file is fine", false}, {"the lock file is a link", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folders f;
        const fs::path data = f.data();
        if (c.odd_lock)
            fs::create_symlink(f.root / "nothing", data / kLockFileName);
        else
            for (const char* name : {kLockFileName, kGateFileName})
                test::write_file(data / name, "");
        // Closed, and so let go, however the case ends.
        std::unique_ptr<int, void (*)(int*)> folder(
            new int(::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), [](int* fd) {
                if (*fd >= 0) ::close(*fd);
                delete fd;
            });
        ASSERT_GE(*folder, 0);
        ASSERT_EQ(::flock(*folder, LOCK_EX), 0);
        auto o = options_for(data, f.runtime());
        o.set_aside_wait = 200ms;
        std::string gate_unusable;
        o.on_gate_unusable = [&](const GuardError& why) { gate_unusable = why.text(); };
        auto r = acquire(o, {});
        if (c.odd_lock) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(),
                      "the single-instance lock \"" + (data / kLockFileName).string() +
                          "\" is in the way: another start is setting it aside and does not "
                          "finish");
            EXPECT_TRUE(fs::is_symlink(data / kLockFileName));
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_TRUE(std::holds_alternative<std::unique_ptr<Guard>>(*r));
            EXPECT_EQ(gate_unusable, "");
        }
    }
}

// Another user's lock file that a running program holds (an instance started
// under sudo and still running) is not moved from under it, whatever could
// otherwise be set aside: the start stands back, naming the file.
TEST(SingleInstance, AnotherUsersLockFileThatARunningProgramHoldsIsNotSetAside) {
    if (::geteuid() != 0) GTEST_SKIP() << "making another user's files needs root";
    Folders f;
    const fs::path data = f.data();
    const fs::path lock = data / kLockFileName;
    test::write_file(lock, "socket /nowhere/instance.sock\n");
    ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
    ASSERT_EQ(::chown(lock.c_str(), 4242, 4242), 0);
    {
        TakenLock running(lock);  // the other user's instance
        ASSERT_TRUE(running.held());
        auto r = acquire(options_for(data, f.runtime()), {});
        ASSERT_FALSE(r) << "a start ran beside another user's instance";
        EXPECT_EQ(r.error().text(), "the single-instance lock \"" + lock.string() +
                                        "\" is in the way: it is a file of another user (uid "
                                        "4242), held by a running program");
        EXPECT_EQ(test::read_file(lock), "socket /nowhere/instance.sock\n");
        EXPECT_TRUE(entries_named(data, std::string(kLockFileName) + ".aside-").empty());
    }
    // Once that program has ended, the file is an odd one left behind.
    auto r = acquire(options_for(data, f.runtime()), {});
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<Guard>>(*r));
    EXPECT_EQ(entries_named(data, std::string(kLockFileName) + ".aside-").size(), 1u);
}

// A file marked immutable, which not even root may open for writing or
// move: the lock cannot be held, and the start ends naming it; the gate is
// gone without, and the start becomes the instance under the lock alone.
class Immutable {
  public:
    explicit Immutable(const fs::path& p) : path_(p) { set_ = flip(true); }
    ~Immutable() {
        if (set_) flip(false);
    }
    Immutable(const Immutable&) = delete;
    Immutable& operator=(const Immutable&) = delete;
    bool set() const { return set_; }

  private:
    bool flip(bool on) {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return false;
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return ok;
    }
    fs::path path_;
    bool set_ = false;
};

TEST(SingleInstance, AnImmutableLockEndsTheStartNamingItAndAnImmutableGateIsGoneWithout) {
    for (const char* file : {kLockFileName, kGateFileName}) {
        SCOPED_TRACE(file);
        Folders f;
        const fs::path data = f.data();
        test::write_file(data / file, "");
        Immutable immutable(data / file);
        if (!immutable.set()) GTEST_SKIP() << "this filesystem or user cannot mark files immutable";
        std::string gate_unusable;
        auto o = options_for(data, f.runtime());
        o.on_gate_unusable = [&](const GuardError& why) { gate_unusable = why.text(); };
        auto r = acquire(o, {});
        const std::string why =
            "\" is in the way: it is a file that cannot be opened (Operation "
            "not permitted), and it could not be set aside: Operation not "
            "permitted";
        if (file == std::string(kLockFileName)) {
            ASSERT_FALSE(r) << "a start ran without the guard";
            EXPECT_EQ(r.error().text(),
                      "the single-instance lock \"" + (data / file).string() + why);
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_TRUE(std::holds_alternative<std::unique_ptr<Guard>>(*r));
            EXPECT_EQ(gate_unusable, "the single-instance gate \"" + (data / file).string() + why);
            // The guard holds all the same: a later start hands over.
            std::get<std::unique_ptr<Guard>>(*r)->listen([](const Handover&) { return true; });
            auto later = acquire(options_for(data, f.runtime()), Handover{{"x"}, "/"});
            ASSERT_TRUE(later) << later.error();
            EXPECT_TRUE(std::holds_alternative<Handover>(*later));
        }
    }
}

// The data folder on the tests' FUSE filesystem with `faults`, mounted for
// the object's life, beside a runtime folder on the local disk.
struct QuirkyDataFolder {
    test::TempDir work;
    fs::path under = work / "under";  // what the filesystem shows
    fs::path data = work / "data";    // where it is mounted
    fs::path runtime = work / "rt";
    std::unique_ptr<test::FuseDaemon> daemon;

    explicit QuirkyDataFolder(const std::string& faults) {
        fs::create_directories(under);
        daemon = std::make_unique<test::FuseDaemon>(
            data, std::vector<std::string>{"quirks", data.string(), under.string(), faults});
    }
    bool mounted() const { return daemon->mounted(); }
};

// Whether a file on `folder` can be locked with flock (errno 0) or why not.
int flock_refusal(const fs::path& folder) {
    const fs::path probe = folder / "probe";
    const int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    const int err = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    ::close(fd);
    ::unlink(probe.c_str());
    return err;
}

// The kind of lock another descriptor would meet on the whole of `file`, as
// the kernel answers an open-file-description lock test: F_WRLCK while a
// guard holds it that way, F_UNLCK when it is free.
int ofd_lock_met(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return -1;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    const int r = ::fcntl(fd, F_OFD_GETLK, &probe);
    ::close(fd);
    return r == 0 ? probe.l_type : -1;
}

// A data folder on a filesystem that refuses flock (an NFS share whose
// server declines it, a FUSE driver that answers it itself) is held with an
// open-file-description lock of the same meaning: a later start hands over,
// and the lock goes with the guard. Only where that lock is refused too
// does the start end, naming the lock file.
TEST(SingleInstance, OnAFilesystemThatRefusesFlockTheGuardHoldsAnOpenFileDescriptionLock) {
    KV_NEED_FUSE();
    struct Case {
        const char* faults;
        bool record_locks;  // the filesystem grants fcntl's locks
    } const cases[] = {{"no-locks", true}, {"no-locks,no-fcntl-locks", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults);
        QuirkyDataFolder m(c.faults);
        ASSERT_TRUE(m.mounted());
        ASSERT_EQ(flock_refusal(m.data), ENOLCK) << "the filesystem grants flock";
        const fs::path lock = m.data / kLockFileName;
        if (!c.record_locks) {
            auto r = acquire(options_for(m.data, m.runtime), {});
            ASSERT_FALSE(r) << "a start ran without the guard";
            EXPECT_EQ(r.error().text(), "the single-instance lock \"" + lock.string() +
                                            "\" is in the way: it cannot be locked: No locks "
                                            "available");
            continue;
        }
        {
            std::promise<Handover> got;  // outlives the guard that calls it
            auto fut = got.get_future();
            auto first = acquire(options_for(m.data, m.runtime), {});
            ASSERT_TRUE(first) << first.error();
            ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Guard>>(*first));
            auto& guard = std::get<std::unique_ptr<Guard>>(*first);
            EXPECT_EQ(ofd_lock_met(lock), F_WRLCK);
            guard->listen([&](const Handover& h) {
                got.set_value(h);
                return true;
            });
            auto second = acquire(options_for(m.data, m.runtime), Handover{{"photo.jpg"}, "/"});
            ASSERT_TRUE(second) << second.error();
            ASSERT_TRUE(std::holds_alternative<Handover>(*second));
            ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
            EXPECT_EQ(fut.get().args, std::vector<std::string>{"photo.jpg"});
            // Reading the record through another descriptor, as every later
            // start does, leaves the lock where it is.
            EXPECT_EQ(ofd_lock_met(lock), F_WRLCK);
        }
        EXPECT_EQ(ofd_lock_met(lock), F_UNLCK);
        auto again = acquire(options_for(m.data, m.runtime), {});
        ASSERT_TRUE(again) << again.error();
        EXPECT_TRUE(std::holds_alternative<std::unique_ptr<Guard>>(*again));
    }
}

// Starts that wait for a leaving instance wait on the lock and the gate in
// the other kind too.
TEST(SingleInstance, OnAFilesystemThatRefusesFlockStartsWaitForTheLeavingInstanceThenOneServes) {
    KV_NEED_FUSE();
    QuirkyDataFolder m("no-locks");
    ASSERT_TRUE(m.mounted());
    ASSERT_EQ(flock_refusal(m.data), ENOLCK) << "the filesystem grants flock";
    expect_starts_wait_for_the_leaving_instance(m.data, m.runtime);
}

// Three starts at once on such a filesystem make one instance, whether the
// guard files are fine or odd ones stand there (set aside as anywhere).
TEST(SingleInstance, OnAFilesystemThatRefusesFlockThreeStartsAtOnceMakeOneInstance) {
    KV_NEED_FUSE();
    {
        SCOPED_TRACE("no guard file yet");
        QuirkyDataFolder m("no-locks");
        ASSERT_TRUE(m.mounted());
        ASSERT_EQ(flock_refusal(m.data), ENOLCK) << "the filesystem grants flock";
        std::atomic<int> handed{0};  // outlives the guards that count
        Start starts[3];
        for (int n = 0; n < 3; ++n)
            starts[n].begin(options_for(m.data, m.runtime), Handover{{std::to_string(n)}, "/"});
        int handed_over = 0;
        EXPECT_EQ(instances_once_settled(starts, handed, handed_over), 1);
        EXPECT_EQ(handed_over, 2);
        EXPECT_EQ(handed.load(), 2);
    }
    for (const char* file : {kLockFileName, kGateFileName}) {
        for (const auto& odd : kOddFiles) {
            SCOPED_TRACE(std::string(file) + ": " + odd.name);
            QuirkyDataFolder m("no-locks");
            ASSERT_TRUE(m.mounted());
            expect_three_starts_on_an_odd_file_make_one_instance(m.data, m.under, m.runtime,
                                                                 m.work / "elsewhere", file, odd);
        }
    }
}
}  // namespace
}  // namespace kv::instance
