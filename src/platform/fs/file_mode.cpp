/*
 * Reads the umask as text from the kernel and derives the creation mode from it.
 */
#include "platform/fs/file_mode.h"

#include <sys/stat.h>

#include <fstream>
#include <string>

namespace kv::fileops {

mode_t current_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) != 0) continue;
        try {
            // Parsed as octal: "0022" gives 022, hence an ordinary mode of 0644.
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8) & 0777);
        } catch (...) {
            break;
        }
    }
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

mode_t ordinary_file_mode() {
    return 0666 & ~current_umask();
}

}  // namespace kv::fileops
