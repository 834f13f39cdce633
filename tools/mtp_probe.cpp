// mtp-probe: checks the portable-device path against a real phone or camera,
// through the same layer and backend the program uses.
//
//   mtp-probe [-v] list
//   mtp-probe [-v] scan <device-id>
//   mtp-probe [-v] get <device-id> <remote-path> <local-file>
//
// Device ids are those `list` prints (without the "mtp:" prefix). Log lines
// go to standard error (-v adds the debug lines).
#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "device/ffi/wpd/mod.h"
#include "lib/log/log.h"
#include "platform/mtp/libmtp/libmtp_devices.h"

namespace {

// Turns each log event into one line of text on standard error, which keeps standard output free
// for the results of the commands.
class StderrLog final : public kv::log::Subscriber {
  public:
    explicit StderrLog(bool verbose) : verbose_(verbose) {}
    bool enabled(kv::log::Level level, std::string_view) const override {
        // Levels compare by number, with the more detailed ones above Info, so without the verbose
        // flag anything up to and including Info passes and the rest is dropped.
        return verbose_ || level <= kv::log::Level::Info;
    }
    void on_event(const kv::log::Event& e) override {
        std::string line = fmt::format("{:>5} {}", kv::log::level_name(e.level), e.message);
        for (const auto& f : e.fields) line += fmt::format(" {}={}", f.name, f.value);
        // The line is fully built before the lock is taken, so threads that log at the same time
        // wait for each other only during the write.
        std::lock_guard g(mutex_);
        std::fprintf(stderr, "%s\n", line.c_str());
    }

  private:
    bool verbose_;
    std::mutex mutex_;
};

// Returns 2, which lets a caller tell a wrong command line from a failed operation, which ends
// with 1.
int usage() {
    std::fprintf(stderr,
                 "usage: mtp-probe [-v] list\n"
                 "       mtp-probe [-v] scan <device-id>\n"
                 "       mtp-probe [-v] get <device-id> <remote-path> <local-file>\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool verbose = false;
    // The flag counts only in first place: "list -v" leaves two arguments, matches no command
    // below and ends in the usage text.
    if (!args.empty() && args.front() == "-v") {
        verbose = true;
        args.erase(args.begin());
    }
    if (args.empty()) return usage();
    // Installed before the backend is created, so that log lines from its creation are shown too.
    kv::log::set_subscriber(std::make_shared<StderrLog>(verbose));

    auto backend = kv::new_wpd_backend(kv::mtp::make_libmtp_portable_devices());
    if (!backend) {
        std::fprintf(stderr, "%s\n", backend.error().display().c_str());
        return 1;
    }
    // The first dereference unwraps the checked result, the second the pointer inside it; backend
    // keeps ownership and must outlive this reference.
    kv::WpdBackend& wpd = **backend;
    const std::string& cmd = args[0];

    if (cmd == "list" && args.size() == 1) {
        auto devices = wpd.list_devices();
        if (!devices) {
            std::fprintf(stderr, "%s\n", devices.error().display().c_str());
            return 1;
        }
        // Finding no device is not a failure: the exit status is still 0.
        if (devices->empty()) std::printf("no MTP device attached\n");
        for (const auto& d : *devices) std::printf("%s\t%s\n", d.id.c_str(), d.name.c_str());
        return 0;
    }
    if (cmd == "scan" && args.size() == 2) {
        // Progress goes to standard error, so standard output carries just the tab-separated rows
        // and the closing count.
        auto assets = wpd.enumerate_dcim(args[1], {}, [](const kv::ScanProgress& p) {
            std::fprintf(stderr, "  ... %u photos, %u videos, %lld bytes\n", p.photos, p.videos,
                         static_cast<long long>(p.bytes));
        });
        if (!assets) {
            std::fprintf(stderr, "%s\n", assets.error().display().c_str());
            return 1;
        }
        for (const auto& a : *assets)
            std::printf("%s\t%lld\t%lld\t%s\n", a.remote_path.c_str(),
                        static_cast<long long>(a.bytes), static_cast<long long>(a.modified_at),
                        std::string(kv::media_type_text(a.media_type)).c_str());
        std::printf("%zu camera files\n", assets->size());
        return 0;
    }
    if (cmd == "get" && args.size() == 4) {
        auto bytes = wpd.download_file(args[1], args[2], args[3],
                                       [](std::uint64_t done, std::uint64_t) {
                                           std::fprintf(stderr, "\r  %llu bytes",
                                                        static_cast<unsigned long long>(done));
                                       },
                                       {});
        // The progress callback rewrites a single line with a carriage return; this ends that line
        // before either the error or the result is printed.
        std::fprintf(stderr, "\n");
        if (!bytes) {
            std::fprintf(stderr, "%s\n", bytes.error().display().c_str());
            return 1;
        }
        std::printf("%llu bytes written to %s\n", static_cast<unsigned long long>(*bytes),
                    args[3].c_str());
        return 0;
    }
    // Reached by an unknown command or a wrong number of arguments, but only once the backend
    // exists: if creating it fails, such a command line ends with 1, not 2.
    return usage();
}
