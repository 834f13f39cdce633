#include "codec/converter_process.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>

#include "lib/log/log.h"
#include "platform/fs/publish.h"

extern char** environ;

namespace kv {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// The most a report may hold: a line with a library's message.
constexpr std::size_t kMaxReportBytes = 64 * 1024;
// Where the handed-over descriptors wait in the caller before posix_spawn
// puts them in their places: above every place, so that putting one there
// never closes another still to be placed.
constexpr int kAboveHandedFds = 10;

// Exit codes of the converter program.
constexpr int kExitConverted = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitMemory = 3;

// --- the report ---------------------------------------------------------------

std::string_view kind_name(ConvertError::Kind kind) {
    switch (kind) {
        case ConvertError::Kind::MissingHeifCodec:
            return "missing-codec";
        case ConvertError::Kind::Read:
            return "read";
        case ConvertError::Kind::Write:
            return "write";
        case ConvertError::Kind::Io:
            return "io";
        case ConvertError::Kind::Memory:
            return "memory";
        case ConvertError::Kind::Converter:
            return "converter";
        case ConvertError::Kind::Stopped:
            return "stopped";
    }
    return "converter";
}

template <class T>
bool parse_number(std::string_view text, T& out) {
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc{} && ptr == end;
}

// Splits off the first word; `rest` is what follows the one space after it.
std::string_view next_word(std::string_view& rest) {
    const std::size_t space = rest.find(' ');
    std::string_view word = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
    return word;
}

// --- the caller's side ----------------------------------------------------------

// A started converter process: killed and reaped when it goes away, so that
// no way out of a conversion leaves a process or a zombie behind.
class ConverterChild {
  public:
    explicit ConverterChild(pid_t pid) : pid_(pid) {}
    ConverterChild(const ConverterChild&) = delete;
    ConverterChild& operator=(const ConverterChild&) = delete;
    ~ConverterChild() { kill_and_reap(); }

    // Answers true once reaped, with the wait status in `status`.
    bool try_reap(int& status) {
        if (reaped_) {
            status = status_;
            return true;
        }
        const pid_t r = ::waitpid(pid_, &status_, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            status = status_;
            return true;
        }
        if (r < 0 && errno == ECHILD) {
            // Reaped by someone else (a SIGCHLD handler set to ignore);
            // its status is lost.
            reaped_ = true;
            status_ = status = 0;
            lost_ = true;
            return true;
        }
        return false;
    }
    bool status_lost() const { return lost_; }

    void kill_and_reap() {
        if (reaped_) return;
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }

  private:
    pid_t pid_;
    bool reaped_ = false;
    bool lost_ = false;
    int status_ = 0;
};

class SpawnSetup {
  public:
    SpawnSetup() {
        attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
        actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    }
    ~SpawnSetup() {
        if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
        if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // 0, or the errno of the step that failed.
    int prepare(int source, int output, int report) {
        if (!attr_ok_ || !actions_ok_) return ENOMEM;
        // Nothing blocked and every signal at its default: the program
        // ignores SIGPIPE and its threads block what they like, none of which
        // is the converter's business (a crash must end it, never be caught).
        sigset_t none;
        sigemptyset(&none);
        sigset_t all;
        sigfillset(&all);
        sigdelset(&all, SIGKILL);
        sigdelset(&all, SIGSTOP);
        if (int e = ::posix_spawnattr_setsigmask(&attr_, &none)) return e;
        if (int e = ::posix_spawnattr_setsigdefault(&attr_, &all)) return e;
        if (int e = ::posix_spawnattr_setflags(
                &attr_, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)))
            return e;
        // The standard streams read and write nothing: a library's message
        // must not land in the JPEG or the report.
        if (int e = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0))
            return e;
        if (int e = ::posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0))
            return e;
        if (int e = ::posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0))
            return e;
        if (int e = ::posix_spawn_file_actions_adddup2(&actions_, source, kConverterSourceFd))
            return e;
        if (int e = ::posix_spawn_file_actions_adddup2(&actions_, output, kConverterOutputFd))
            return e;
        if (int e = ::posix_spawn_file_actions_adddup2(&actions_, report, kConverterReportFd))
            return e;
        // Whatever else the program holds open, a descriptor some library
        // made without close-on-exec included, stays with the program.
        if (int e = ::posix_spawn_file_actions_addclosefrom_np(&actions_, kConverterReportFd + 1))
            return e;
        return 0;
    }

    const posix_spawnattr_t* attr() const { return &attr_; }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }

  private:
    posix_spawnattr_t attr_{};
    posix_spawn_file_actions_t actions_{};
    bool attr_ok_ = false;
    bool actions_ok_ = false;
};

// The environment the converter runs in: none of the program's, bar what
// the sanitizers of a checked build read.
std::vector<std::string> converter_environment() {
    std::vector<std::string> out;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* value = std::getenv(name)) out.push_back(std::string(name) + "=" + value);
    return out;
}

UniqueFd above_handed(int fd) {
    return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, kAboveHandedFds));
}

std::string signal_name(int sig) {
    const char* abbrev = ::sigabbrev_np(sig);
    const char* text = ::strsignal(sig);
    if (!abbrev) return fmt::format("signal {}", sig);
    return fmt::format("SIG{} ({})", abbrev, text ? text : "unknown signal");
}

// The signals a process gets from its own fault; any other ended it from
// outside.
bool is_crash_signal(int sig) {
    switch (sig) {
        case SIGSEGV:
        case SIGBUS:
        case SIGILL:
        case SIGFPE:
        case SIGABRT:
        case SIGSYS:
        case SIGTRAP:
            return true;
        default:
            return false;
    }
}

// The kernel answers EAGAIN to a new process or thread when the user's limit
// on processes (which counts threads too) or the control group's limit on
// tasks is reached.
std::string start_refused_text(int error) {
    if (error == EAGAIN)
        return "the limit on processes or threads is reached (" +
               io_error_from_errno(error).message + ")";
    return io_error_from_errno(error).display();
}

std::string seconds_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
    return fmt::format("{} ms", d.count());
}

// Removes the part file unless the conversion put it in place.
struct PartFile {
    fs::path path;
    bool keep = false;
    ~PartFile() {
        if (keep) return;
        std::error_code ec;
        fs::remove(path, ec);
    }
};

// Waits for the converter process's report and end: the report up to the
// pipe's end, then the process's status. A stop or the deadline kills it.
struct Ending {
    enum class How { Ended, Stopped, TimedOut, Failed };
    How how = How::Ended;
    std::string report;
    int status = 0;
    bool status_lost = false;
    IoError error;  // Failed
};

bool stop_asked(const ConverterProcessOptions& o) {
    return o.stop && o.stop->load();
}

Ending wait_for(ConverterChild& child, int report_fd, const ConverterProcessOptions& options) {
    const auto deadline = SteadyClock::now() + options.answer_within;
    const auto poll_step = std::max(options.stop_poll, std::chrono::milliseconds(1));
    Ending out;
    auto ended_otherwise = [&](Ending::How how) {
        child.kill_and_reap();
        out.how = how;
        return out;
    };
    bool pipe_open = true;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (stop_asked(options)) return ended_otherwise(Ending::How::Stopped);
        const auto now = SteadyClock::now();
        if (now >= deadline) return ended_otherwise(Ending::How::TimedOut);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        if (pipe_open) {
            pollfd p{report_fd, POLLIN, 0};
            const int n = ::poll(&p, 1, static_cast<int>(std::min(poll_step, left).count()));
            if (n < 0 && errno != EINTR) {
                out.error = last_io_error();
                return ended_otherwise(Ending::How::Failed);
            }
            if (n <= 0) continue;
            char buffer[4096];
            const ssize_t got = ::read(report_fd, buffer, sizeof buffer);
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                out.error = last_io_error();
                return ended_otherwise(Ending::How::Failed);
            }
            if (got == 0) {
                pipe_open = false;
                continue;
            }
            if (out.report.size() < kMaxReportBytes)
                out.report.append(buffer,
                                  std::min<std::size_t>(static_cast<std::size_t>(got),
                                                        kMaxReportBytes - out.report.size()));
            continue;
        }
        // The report is complete; the process ends right after it.
        if (child.try_reap(out.status)) {
            out.status_lost = child.status_lost();
            return out;
        }
        ::poll(nullptr, 0, static_cast<int>(std::min({pause, poll_step, left}).count()));
        pause = std::min(pause * 2, poll_step);
    }
}

Expected<std::uint64_t, ConvertError> outcome_of(const Ending& e,
                                                 const ConverterProcessOptions& options) {
    switch (e.how) {
        case Ending::How::Stopped:
            return fail(ConvertError::stopped());
        case Ending::How::TimedOut:
            return fail(ConvertError::converter(fmt::format(
                "the converter did not answer within {}", seconds_text(options.answer_within))));
        case Ending::How::Failed:
            return fail(ConvertError::from_io(e.error));
        case Ending::How::Ended:
            break;
    }
    if (!e.status_lost && WIFSIGNALED(e.status)) {
        const int sig = WTERMSIG(e.status);
        // Memory only on the converter's own word: its limit refuses an
        // allocation and never kills, so a converter ended from outside (by
        // hand, by the system's out-of-memory killer) was killed, whatever it
        // had in use.
        auto reported = read_converter_report(e.report);
        if (!reported && reported.error().kind == ConvertError::Kind::Memory)
            return fail(reported.error());
        if (is_crash_signal(sig))
            return fail(ConvertError::converter("the converter crashed: " + signal_name(sig)));
        return fail(ConvertError::converter("the converter was killed: " + signal_name(sig)));
    }
    auto reported = read_converter_report(e.report);
    const int code = e.status_lost ? 0 : (WIFEXITED(e.status) ? WEXITSTATUS(e.status) : -1);
    if (reported && code != kExitConverted)
        return fail(ConvertError::converter(
            fmt::format("the converter ended with code {} after converting", code)));
    if (!reported && e.report.empty()) {
        if (code == kExitMemory) return fail(ConvertError::memory());
        return fail(ConvertError::converter(
            fmt::format("the converter ended with code {} and no answer", code)));
    }
    return reported;
}

// The part file holds what the converter reported: `reported` bytes,
// starting with a JPEG's first marker (start of image, then the next
// marker's lead byte).
Expected<void, ConvertError> check_part_file(int fd, std::uint64_t reported) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(ConvertError::from_io(last_io_error()));
    const auto written = static_cast<std::uint64_t>(st.st_size);
    if (written != reported)
        return fail(ConvertError::converter(
            fmt::format("the converter reported {} bytes but wrote {}", reported, written)));
    static constexpr unsigned char kJpegStart[] = {0xFF, 0xD8, 0xFF};
    unsigned char head[sizeof kJpegStart] = {};
    ssize_t got = -1;
    do {
        got = ::pread(fd, head, sizeof head, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return fail(ConvertError::from_io(last_io_error()));
    if (static_cast<std::size_t>(got) != sizeof head ||
        std::memcmp(head, kJpegStart, sizeof head) != 0)
        return fail(ConvertError::converter(fmt::format(
            "the converter reported {} bytes but wrote no JPEG: the file does not start "
            "with FF D8 FF",
            reported)));
    return {};
}

}  // namespace

fs::path find_converter_program() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::path("/usr/libexec/kestrovan") / kConverterProgramName;
    const fs::path beside = self.parent_path() / kConverterProgramName;
    if (fs::exists(beside, ec)) return beside;
    return (self.parent_path().parent_path() / "libexec" / "kestrovan" / kConverterProgramName)
        .lexically_normal();
}

Expected<std::uint64_t, ConvertError> convert_heic_in_process(
    const fs::path& source, const fs::path& destination, float quality,
    const ConverterProcessOptions& options) {
    const fs::path program = options.program.empty() ? find_converter_program() : options.program;
    if (stop_asked(options)) return fail(ConvertError::stopped());

    UniqueFd src(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!src) return fail(ConvertError::from_io(last_io_error()));

    // Judged here, from the program's own reading of the boxes, which has
    // bounds of its own; the converter judges again, with libheif, inside
    // its limit.
    DecodeBudget& budget = options.budget ? *options.budget : process_decode_budget();
    const std::uint64_t share_bytes = conversion_share_bytes(source);
    DecodeBudget::Share share = budget.take(share_bytes);
    if (stop_asked(options)) return fail(ConvertError::stopped());
    const std::uint64_t limit =
        options.limit_bytes ? options.limit_bytes
                            : std::min(kConverterBaseBytes + share_bytes, kConverterCeilingBytes);

    PartFile part{conversion_part_path(destination)};
    std::error_code ec;
    // A part file left by an earlier run would otherwise block the new one.
    fs::remove(part.path, ec);
    // Read and write: this process keeps it open to check what the
    // converter wrote, in the very file it was handed.
    UniqueFd out(
        ::open(part.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) {
        part.keep = true;  // not ours
        return fail(ConvertError::from_io(last_io_error()));
    }

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(ConvertError::from_io(last_io_error()));
    UniqueFd report_read(pipe_fds[0]);
    UniqueFd report_write(pipe_fds[1]);

    UniqueFd handed_source = above_handed(src.get());
    UniqueFd handed_output = above_handed(out.get());
    UniqueFd handed_report = above_handed(report_write.get());
    if (!handed_source || !handed_output || !handed_report)
        return fail(ConvertError::from_io(last_io_error()));
    src.reset();
    report_write.reset();

    SpawnSetup setup;
    if (int e = setup.prepare(handed_source.get(), handed_output.get(), handed_report.get()))
        return fail(ConvertError::converter("the converter could not be started: " +
                                            io_error_from_errno(e).display()));

    const std::string program_text = program.string();
    const std::string limit_text = std::to_string(limit);
    const std::string quality_text = fmt::format("{}", quality);
    const std::string parent_text = std::to_string(::getpid());
    std::vector<char*> argv{
        const_cast<char*>(program_text.c_str()), const_cast<char*>(limit_text.c_str()),
        const_cast<char*>(quality_text.c_str()), const_cast<char*>(parent_text.c_str()), nullptr};
    std::vector<std::string> env_text = converter_environment();
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program_text.c_str(), setup.actions(), setup.attr(),
                                 argv.data(), envp.data());
    if (rc != 0)
        return fail(ConvertError::converter(fmt::format("the converter {} could not be started: {}",
                                                        program_text, start_refused_text(rc))));
    ConverterChild child(pid);
    // Only the converter holds these now: its end closes the report.
    handed_source.reset();
    handed_output.reset();
    handed_report.reset();

    const Ending ending = wait_for(child, report_read.get(), options);
    auto converted = outcome_of(ending, options);
    share = DecodeBudget::Share{};
    if (!converted) {
        if (converted.error().kind == ConvertError::Kind::Memory)
            log::warn(kConverterLogTarget, "heic2jpg: the converter reached its memory limit",
                      {log::f("limit_bytes", limit)});
        return fail(converted.error());
    }

    // The report is the converter's word only: a converter ended between
    // its write and its answer, or one that mis-read a full disk, must not
    // put an empty or cut file in place of a photo.
    if (auto checked = check_part_file(out.get(), *converted); !checked)
        return fail(checked.error());
    out.reset();

    // Replaced in one step, so the destination is never missing or partial;
    // on failure the part file stays.
    if (auto placed = fileops::replace_with_part(part.path, destination); !placed) {
        part.keep = true;
        return fail(ConvertError::from_io(placed.error()));
    }
    part.keep = true;
    auto size = fs::file_size(destination, ec);
    if (ec) return fail(ConvertError::from_io(io_error_from(ec)));
    const fs::path& shown =
        options.shown_destination.empty() ? destination : options.shown_destination;
    log::debug(kConverterLogTarget, "heic2jpg: success",
               {log::f("destination", shown.string()), log::f("bytes_written", size)});
    return static_cast<std::uint64_t>(size);
}

// --- the converter's side -------------------------------------------------------

std::string converter_report(const Expected<std::uint64_t, ConvertError>& outcome) {
    if (outcome) return fmt::format("ok {}", *outcome);
    const ConvertError& e = outcome.error();
    if (e.kind == ConvertError::Kind::Io)
        return fmt::format("fail io {} {}", e.io.code, e.io.message);
    return fmt::format("fail {} 0 {}", kind_name(e.kind), e.text);
}

Expected<std::uint64_t, ConvertError> read_converter_report(const std::string& report) {
    auto unreadable = [&] {
        return fail(ConvertError::converter("the converter gave an answer that cannot be read"));
    };
    std::string_view rest = report;
    const std::string_view word = next_word(rest);
    if (word == "ok") {
        std::uint64_t bytes = 0;
        if (!parse_number(rest, bytes)) return unreadable();
        return bytes;
    }
    if (word != "fail") return unreadable();
    const std::string_view kind = next_word(rest);
    int code = 0;
    if (!parse_number(next_word(rest), code)) return unreadable();
    std::string text(rest);
    if (kind == "missing-codec") return fail(ConvertError::missing_heif_codec());
    if (kind == "read") return fail(ConvertError::read(std::move(text)));
    if (kind == "write") return fail(ConvertError::write(std::move(text)));
    if (kind == "io") return fail(ConvertError::from_io(IoError{code, std::move(text)}));
    if (kind == "memory") return fail(ConvertError::memory());
    if (kind == "converter") return fail(ConvertError::converter(std::move(text)));
    return unreadable();
}

namespace {

// One report only, whoever writes it first: the conversion, the new-handler
// or the watch below.
std::atomic<bool> reported{false};

void write_report(const std::string& line) {
    if (reported.exchange(true)) return;
    (void)write_all_fd(kConverterReportFd, line.data(), line.size());
}

[[noreturn]] void report_memory_and_exit() {
    static constexpr char kLine[] = "fail memory 0 ";
    if (!reported.exchange(true)) (void)write_all_fd(kConverterReportFd, kLine, sizeof kLine - 1);
    ::_exit(kExitMemory);
}

// Any allocation the limit refuses ends the conversion at once, wherever it
// happens: inside a library that would not expect it, unwinding could go
// anywhere.
[[noreturn]] void on_out_of_memory() {
    report_memory_and_exit();
}

// libde265 waits forever for worker threads it could not start: once an
// allocation has been refused, a conversion still going this much later is
// ended as out of memory rather than left to the caller's bound.
constexpr auto kAfterRefusal = std::chrono::seconds(2);
constexpr auto kWatchStep = std::chrono::milliseconds(20);

struct Watched {
    bool (*refused)();
};

void* watch_allocations(void* arg) {
    bool (*const refused)() = static_cast<Watched*>(arg)->refused;
    const timespec step{0, std::chrono::nanoseconds(kWatchStep).count()};
    while (!refused()) ::nanosleep(&step, nullptr);
    const timespec grace{std::chrono::seconds(kAfterRefusal).count(), 0};
    ::nanosleep(&grace, nullptr);
    report_memory_and_exit();
}

// Started before the limit, with a small stack of its own, so that it runs
// whatever the conversion leaves. Without it a refused allocation could
// leave the decoder waiting for ever, so a watch that cannot start ends the
// conversion at once: at the limit on processes or threads the converter
// program's thread start has already answered that; what is left is memory
// the user's own limits leave no room for.
void start_allocation_watch(bool (*refused)()) {
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) report_memory_and_exit();
    (void)::pthread_attr_setstacksize(&attr, 64 * 1024);
    (void)::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    // Lives as long as the process, as the thread does.
    auto* watched = new Watched{refused};
    const int e = ::pthread_create(&thread, &attr, watch_allocations, watched);
    ::pthread_attr_destroy(&attr);
    if (e != 0) {
        delete watched;
        report_memory_and_exit();
    }
}

std::string thread_limit_text(int error) {
    return "the converter could not start a thread: " + start_refused_text(error);
}

// Every thread the libraries start (libheif's tiles at once, a worker of
// libde265's for each) gets this much stack rather than the inherited
// RLIMIT_STACK's worth: each stack counts in full against the limit, and
// eight of the usual 8 MiB would be the whole base.
constexpr std::size_t kThreadStackBytes = std::size_t{2} << 20;

void bound_thread_stacks() {
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return;
    if (::pthread_attr_setstacksize(&attr, kThreadStackBytes) == 0)
        (void)::pthread_setattr_default_np(&attr);
    ::pthread_attr_destroy(&attr);
}

}  // namespace

bool thread_stack_available(const pthread_attr_t* attr) {
    std::size_t stack = kThreadStackBytes;
    std::size_t guard = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    pthread_attr_t defaults;
    if (!attr && ::pthread_getattr_default_np(&defaults) == 0) {
        (void)::pthread_attr_getstacksize(&defaults, &stack);
        (void)::pthread_attr_getguardsize(&defaults, &guard);
        ::pthread_attr_destroy(&defaults);
    } else if (attr) {
        (void)::pthread_attr_getstacksize(attr, &stack);
        (void)::pthread_attr_getguardsize(attr, &guard);
    }
    // A mapping as the thread library makes for a stack, counted against
    // the same limits.
    void* p = ::mmap(nullptr, stack + guard, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) return false;
    ::munmap(p, stack + guard);
    return true;
}

void report_thread_limit_and_exit(int error) {
    write_report(converter_report(fail(ConvertError::converter(thread_limit_text(error)))));
    ::_exit(kExitFailed);
}

namespace {

void deny_core_dumps() {
    // A crash must leave no core file: it would hold the decoded photo,
    // in whatever folder the program was started from.
    const rlimit none{0, 0};
    (void)::setrlimit(RLIMIT_CORE, &none);
    (void)::prctl(PR_SET_DUMPABLE, 0);
}

std::optional<rlimit> data_limit_within_users(std::uint64_t limit) {
    rlimit user{};
    if (::getrlimit(RLIMIT_DATA, &user) != 0) return std::nullopt;
    const auto ours = static_cast<rlim_t>(limit);
    // Lowering is always allowed; raising the user's own soft limit would
    // hand the converter memory the user did not grant it.
    return rlimit{std::min(user.rlim_cur, ours), std::min(user.rlim_max, ours)};
}

}  // namespace

int converter_process_main(int argc, char** argv, bool (*allocation_refused)()) {
    deny_core_dumps();
    if (argc != 4) return kExitUsage;
    std::uint64_t limit = 0;
    pid_t parent = 0;
    if (!parse_number(std::string_view(argv[1]), limit) || limit == 0) return kExitUsage;
    if (!parse_number(std::string_view(argv[3]), parent)) return kExitUsage;
    char* end = nullptr;
    const float quality = std::strtof(argv[2], &end);
    if (!end || *end != '\0') return kExitUsage;

    // A converter whose program has gone has no one to answer.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) return kExitUsage;

    bound_thread_stacks();
    if (allocation_refused) start_allocation_watch(allocation_refused);

        // Before anything is read. RLIMIT_DATA holds every private writable
        // mapping (the heap, malloc's arenas as they fill, the threads' stacks)
        // and not the address space the libraries and arenas only reserve, so it
        // counts what the decoder really takes. Both limits, so nothing here can
        // raise it again; each no higher than the user's own.
#ifndef KV_CONVERTER_UNLIMITED
    const std::optional<rlimit> rl = data_limit_within_users(limit);
    if (!rl || ::setrlimit(RLIMIT_DATA, &*rl) != 0) {
        write_report(converter_report(fail(ConvertError::converter(
            "the converter could not limit its memory: " + last_io_error().display()))));
        return kExitFailed;
    }
#endif
    std::set_new_handler(on_out_of_memory);

    Expected<std::uint64_t, ConvertError> outcome = fail(ConvertError::memory());
    try {
        // Alone in this process: the caller holds the share.
        DecodeBudget budget(kConverterCeilingBytes);
        const std::string source = "/proc/self/fd/" + std::to_string(kConverterSourceFd);
        outcome = convert_heic_into_file(image::system_image_codec(), budget, source,
                                         UniqueFd(kConverterOutputFd), quality);
    } catch (const std::bad_alloc&) {
        outcome = fail(ConvertError::memory());
    } catch (const std::system_error& e) {
        // A thread libheif could not start: for want of memory for its
        // stack, or at the limit on processes or threads.
        if (e.code() != std::errc::resource_unavailable_try_again &&
            e.code() != std::errc::not_enough_memory)
            throw;
        if (e.code() == std::errc::resource_unavailable_try_again &&
            thread_stack_available(nullptr))
            outcome = fail(ConvertError::converter(thread_limit_text(EAGAIN)));
        else
            outcome = fail(ConvertError::memory());
    }
    if (!outcome && allocation_refused && allocation_refused())
        outcome = fail(ConvertError::memory());
    write_report(converter_report(outcome));
    if (outcome) return kExitConverted;
    return outcome.error().kind == ConvertError::Kind::Memory ? kExitMemory : kExitFailed;
}

}  // namespace kv
