// The permission bits of placed files, and a umask set for one scope.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

namespace kv::test {

// The permission bits of every regular file under `root` by relative path
// (never through a link; the run folders ".kestrovan-tmp-*" left out).
inline std::map<std::string, unsigned> file_modes(const std::filesystem::path& root) {
    std::map<std::string, unsigned> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const auto rel = std::filesystem::relative(it->path(), root).generic_string();
        if (rel.rfind(".kestrovan-tmp-", 0) == 0) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
            out[rel] = static_cast<unsigned>(st.st_mode & 07777);
    }
    return out;
}

// Sets the process umask while it lives.
class UmaskScope {
  public:
    explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskScope() { ::umask(old_); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

  private:
    mode_t old_;
};

}  // namespace kv::test
