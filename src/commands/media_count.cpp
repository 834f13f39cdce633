#include "commands/media_count.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <utility>
#include <vector>

#include "core/io_error.h"
#include "core/utf8.h"
#include "device/model/types.h"
#include "paths/redact.h"

namespace kv {
namespace {

// An open folder listing; closes it (and its descriptor) when it goes away.
class Listing {
  public:
    explicit Listing(DIR* dir) : dir_(dir) {}
    ~Listing() {
        if (dir_) ::closedir(dir_);
    }
    Listing(Listing&& o) noexcept : dir_(std::exchange(o.dir_, nullptr)) {}
    Listing& operator=(Listing&&) = delete;
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    DIR* get() const { return dir_; }

  private:
    DIR* dir_;
};

using FolderId = std::pair<dev_t, ino_t>;

// Opens the folder behind `fd` as a listing, taking over the descriptor.
Expected<Listing, IoError> listing_of(int fd) {
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        IoError e = last_io_error();
        ::close(fd);
        return fail(e);
    }
    return Listing(dir);
}

}  // namespace

bool is_existing_folder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Expected<MediaCount, std::string> count_media_in_folder(const std::string& path) {
    if (!is_existing_folder(path)) return fail(fmt::format("not a directory: {}", path));

    int root_fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) return fail(last_io_error().display());
    struct stat root_st {};
    if (::fstat(root_fd, &root_st) != 0) {
        IoError e = last_io_error();
        ::close(root_fd);
        return fail(e.display());
    }
    auto root = listing_of(root_fd);
    if (!root) return fail(root.error().display());

    MediaCount count;
    std::set<FolderId> entered{{root_st.st_dev, root_st.st_ino}};
    // The folders being listed, innermost last; an explicit stack, so a deep
    // tree costs heap, not call stack.
    std::vector<Listing> open;
    open.push_back(std::move(*root));
    while (!open.empty()) {
        DIR* dir = open.back().get();
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            // End of the listing, or a listing that failed part-way: what was
            // read so far counts.
            open.pop_back();
            continue;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;

        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISLNK(st.st_mode)) continue;
        if (S_ISDIR(st.st_mode)) {
            int fd = ::openat(::dirfd(dir), entry->d_name,
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) continue;
            // Checked on the opened folder itself, which cannot be swapped
            // for a link any more.
            struct stat opened {};
            if (::fstat(fd, &opened) != 0 || opened.st_dev != root_st.st_dev ||
                !entered.insert({opened.st_dev, opened.st_ino}).second) {
                ::close(fd);
                continue;
            }
            auto sub = listing_of(fd);
            if (sub) open.push_back(std::move(*sub));
            continue;
        }
        if (!is_valid_utf8(name)) continue;
        switch (media_type_from_extension(name)) {
            case MediaType::Photo:
                ++count.photos;
                break;
            case MediaType::Video:
                ++count.videos;
                break;
            case MediaType::Unknown:
                break;
        }
    }
    count.total = count.photos + count.videos;
    return count;
}

}  // namespace kv
