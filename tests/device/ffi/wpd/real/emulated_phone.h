// The emulated MTP phone as a test sees it: folder trees on disk, the
// description file the replacement libusb/libudev read (rewritten to re-plug
// the phone or arm a fault), and the emulator's trace of what libmtp did.
//
// The test process must run with LD_LIBRARY_PATH naming the emulator's
// folder (CTest sets it); `emulator_loaded()` tells whether it did.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/support.h"

namespace kv::test {

inline bool emulator_loaded() {
    return dlsym(RTLD_DEFAULT, "kvemu_present") != nullptr;
}

// The emulator reads the file named by KV_MTP_EMULATOR, and keeps the name
// for the life of the process: one name per process, rewritten by each test.
inline const std::filesystem::path& emulator_config_path() {
    static const std::filesystem::path path = [] {
        const auto dir = std::filesystem::temp_directory_path() /
                         ("kv-mtp-emulator-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        const auto p = dir / "phone.cfg";
        ::setenv("KV_MTP_EMULATOR", p.c_str(), 1);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(std::filesystem::path(::getenv("KV_MTP_EMULATOR")).parent_path(), ec);
        });
        ::setenv("TZ", "UTC", 1);
        tzset();
        return p;
    }();
    return path;
}

struct EmulatedPhone {
    TempDir dir;
    std::filesystem::path phone = dir / "phone";
    std::filesystem::path sd = dir / "sd";
    std::filesystem::path trace_file = dir / "trace";
    std::string model = "Pixel 7";
    std::string serial = "EMU0001";
    std::vector<std::string> faults;  // fault directives, one per line
    bool with_sd = true;
    bool plugged = true;
    std::string extra;  // further device lines

    // The program's id of the phone.
    std::string vid_pid = "vid_18d1&pid_4ee1";  // with `extra` "vid …" and "pid …" lines for another
    std::string id() const { return "usb#" + vid_pid + "#" + (serial.empty() ? "1&1-4" : serial); }
    std::string mtp_id() const { return "mtp:" + id(); }

    EmulatedPhone() {
        std::filesystem::create_directories(phone);
        std::filesystem::create_directories(sd);
    }
    ~EmulatedPhone() {
        // Unplugged for whoever comes next in this process.
        write_text(emulator_config_path(), "");
    }

    std::filesystem::path add(const std::filesystem::path& root, const std::string& rel,
                              const std::string& content, std::time_t mtime = 1705314600) {
        const auto p = root / rel;
        write_file(p, content);
        const struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
        ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
        return p;
    }

    // Writes the description; the emulator re-plugs the phone with it.
    void apply() const {
        std::ostringstream c;
        c << "trace " << trace_file.string() << "\n"
          << "timeout_cap_ms 100\n";
        if (plugged) {
            c << "device pixel\n"
              << "serial " << serial << "\n"
              << "model " << model << "\n"
              << "friendly " << model << "\n"
              << "storage " << phone.string() << " Internal shared storage\n";
            if (with_sd) c << "removable_storage " << sd.string() << " capacity=64000000000 free=1000 SD card\n";
            for (const auto& f : faults) c << f << "\n";
            c << extra;
        }
        const auto tmp = emulator_config_path().string() + ".new";
        write_text(tmp, c.str());
        std::filesystem::rename(tmp, emulator_config_path());
    }

    std::string trace() const { return std::filesystem::exists(trace_file) ? read_file(trace_file) : ""; }
    void clear_trace() const { std::filesystem::remove(trace_file); }

    static void write_text(const std::filesystem::path& p, const std::string& text) {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << text;
    }
};

inline bool contains(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
}

}  // namespace kv::test
