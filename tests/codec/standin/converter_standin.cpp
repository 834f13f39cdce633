// A stand-in for the converter program, for tests only: it behaves as the
// name it is started under says.
//   crash  raises SIGSEGV;
//   hang   writes "pid N" into its output file and then waits forever;
//   fds    writes a JPEG's first marker and a line end, then each open
//          descriptor and what it refers to, one "N TARGET" a line, into its
//          output file, and reports it converted;
//   lie-empty      writes nothing and reports 123456 bytes converted;
//   lie-short      writes a JPEG's first 1000 bytes and reports 123456;
//   lie-not-jpeg   writes 5 bytes of text and reports 5 bytes converted;
//   memory-killed  reports an allocation refused, then is killed by SIGKILL.
#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "codec/converter_process.h"

namespace {

void write_all(int fd, const std::string& s) {
    (void)kv::write_all_fd(fd, s.data(), s.size());
}

std::string open_descriptors() {
    std::string out;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return "no /proc/self/fd\n";
    const int own = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        if (fd == own) continue;
        char target[4096] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        out += std::to_string(fd) + " " +
               (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?") + "\n";
    }
    ::closedir(dir);
    return out;
}

// Dies of SIGSEGV as a decoder that crashes does. A sanitizer build's
// runtime catches the signal and exits with a code instead, so the kernel's
// default action is put back by a system call of its own, past the
// runtime's interceptors, before the signal is sent.
[[noreturn]] void crash() {
    struct {
        void* handler;  // SIG_DFL
        unsigned long flags;
        void* restorer;
        unsigned long mask;
    } default_action{nullptr, 0, nullptr, 0};
    (void)::syscall(SYS_rt_sigaction, SIGSEGV, &default_action, nullptr, sizeof(unsigned long));
    (void)::syscall(SYS_tgkill, ::getpid(), ::syscall(SYS_gettid), SIGSEGV);
    ::_exit(1);
}

}  // namespace

int main(int, char** argv) {
    const std::string self = argv[0];
    const std::string name = self.substr(self.rfind('/') + 1);
    if (name == "crash") crash();
    if (name == "hang") {
        write_all(kv::kConverterOutputFd, "pid " + std::to_string(::getpid()) + "\n");
        for (;;) ::pause();
    }
    const std::string jpeg_start = "\xFF\xD8\xFF";
    if (name == "fds") {
        const std::string listing = jpeg_start + "\n" + open_descriptors();
        write_all(kv::kConverterOutputFd, listing);
        write_all(kv::kConverterReportFd, kv::converter_report(listing.size()));
        return 0;
    }
    if (name == "lie-empty") {
        write_all(kv::kConverterReportFd, kv::converter_report(123456));
        return 0;
    }
    if (name == "lie-short") {
        write_all(kv::kConverterOutputFd, jpeg_start + std::string(997, '\x55'));
        write_all(kv::kConverterReportFd, kv::converter_report(123456));
        return 0;
    }
    if (name == "memory-killed") {
        write_all(kv::kConverterReportFd,
                  kv::converter_report(kv::fail(kv::ConvertError::memory())));
        ::kill(::getpid(), SIGKILL);
        for (;;) ::pause();
    }
    if (name == "lie-not-jpeg") {
        write_all(kv::kConverterOutputFd, "hello");
        write_all(kv::kConverterReportFd, kv::converter_report(5));
        return 0;
    }
    return 2;
}
