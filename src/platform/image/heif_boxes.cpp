#include "platform/image/heif_boxes.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "core/io_error.h"
#include "core/unique_fd.h"

namespace kv::image {

namespace {

// A `meta` box holds item descriptions, not picture data; a few kilobytes
// even for a tiled 48-megapixel photo. Anything far larger is not read.
constexpr std::uint64_t kMaxMetaBox = 16 * 1024 * 1024;

struct Box {
    std::uint32_t type = 0;
    std::span<const std::uint8_t> body;  // after the header
};

constexpr std::uint32_t fourcc(const char (&s)[5]) {
    return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
           (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}

std::uint32_t be(std::span<const std::uint8_t> b, std::size_t at, std::size_t n) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | b[at + i];
    return v;
}

// The boxes one after another in `bytes`; nullopt when one runs past the end.
std::optional<std::vector<Box>> children(std::span<const std::uint8_t> bytes) {
    std::vector<Box> out;
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < 8) return std::nullopt;
        std::uint64_t size = be(bytes, at, 4);
        const std::uint32_t type = be(bytes, at + 4, 4);
        std::size_t header = 8;
        if (size == 1) {
            if (bytes.size() - at < 16) return std::nullopt;
            size = (std::uint64_t{be(bytes, at + 8, 4)} << 32) | be(bytes, at + 12, 4);
            header = 16;
        } else if (size == 0) {
            size = bytes.size() - at;
        }
        if (size < header || size > bytes.size() - at) return std::nullopt;
        out.push_back({type, bytes.subspan(at + header, static_cast<std::size_t>(size) - header)});
        at += static_cast<std::size_t>(size);
    }
    return out;
}

Expected<bool, std::string> broken(const char* what) {
    return fail(std::string("HEIF ") + what + " box is malformed");
}

}  // namespace

Expected<bool, std::string> heif_meta_has_primary_transform(std::span<const std::uint8_t> meta) {
    if (meta.size() < 4) return broken("meta");
    auto boxes = children(meta.subspan(4));  // after version and flags
    if (!boxes) return broken("meta");

    std::optional<std::uint32_t> primary;
    std::vector<Box> properties;
    std::vector<Box> associations;
    for (const Box& b : *boxes) {
        if (b.type == fourcc("pitm")) {
            if (b.body.size() < 6) return broken("pitm");
            const bool wide = b.body[0] >= 1;
            if (wide && b.body.size() < 8) return broken("pitm");
            primary = be(b.body, 4, wide ? 4 : 2);
        } else if (b.type == fourcc("iprp")) {
            auto inner = children(b.body);
            if (!inner) return broken("iprp");
            for (const Box& p : *inner) {
                if (p.type == fourcc("ipco")) {
                    auto props = children(p.body);
                    if (!props) return broken("ipco");
                    properties.insert(properties.end(), props->begin(), props->end());
                } else if (p.type == fourcc("ipma")) {
                    associations.push_back(p);
                }
            }
        }
    }
    if (!primary) return fail(std::string("HEIF file names no primary item"));

    // Every association is read before answering, so a box that is broken
    // further on is refused whatever it says first.
    bool transformed = false;
    for (const Box& ipma : associations) {
        auto body = ipma.body;
        if (body.size() < 8) return broken("ipma");
        const std::uint8_t version = body[0];
        const bool wide_index = (be(body, 1, 3) & 1) != 0;
        const std::size_t id_size = version < 1 ? 2 : 4;
        const std::size_t index_size = wide_index ? 2 : 1;
        const std::uint32_t entries = be(body, 4, 4);
        std::size_t at = 8;
        for (std::uint32_t e = 0; e < entries; ++e) {
            if (body.size() - at < id_size + 1) return broken("ipma");
            const std::uint32_t item = be(body, at, id_size);
            const std::uint8_t count = body[at + id_size];
            at += id_size + 1;
            if (body.size() - at < std::size_t{count} * index_size) return broken("ipma");
            for (std::uint8_t i = 0; i < count; ++i, at += index_size) {
                if (item != *primary) continue;
                // The top bit marks the property as essential; index 0 is none.
                const std::uint32_t index =
                    be(body, at, index_size) & (wide_index ? 0x7fffu : 0x7fu);
                if (index == 0 || index > properties.size()) continue;
                const Box& property = properties[index - 1];
                if (property.type == fourcc("imir")) transformed = true;
                if (property.type == fourcc("irot") && !property.body.empty() &&
                    (property.body[0] & 3) != 0)
                    transformed = true;
            }
        }
    }
    return transformed;
}

Expected<bool, std::string> heif_primary_item_is_transformed(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return fail(last_io_error().display());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(last_io_error().display());
    const auto file_size = static_cast<std::uint64_t>(st.st_size);

    auto read_at = [&](std::uint64_t offset, std::uint8_t* into, std::size_t n) -> bool {
        std::size_t done = 0;
        while (done < n) {
            ssize_t r = ::pread(fd.get(), into + done, n - done, static_cast<off_t>(offset + done));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            done += static_cast<std::size_t>(r);
        }
        return true;
    };

    std::uint64_t at = 0;
    while (file_size - at >= 8) {
        std::uint8_t head[16];
        if (!read_at(at, head, 8)) return fail(std::string("HEIF file could not be read"));
        const std::span<const std::uint8_t> h(head);
        std::uint64_t size = be(h, 0, 4);
        const std::uint32_t type = be(h, 4, 4);
        std::uint64_t header = 8;
        if (size == 1) {
            if (file_size - at < 16 || !read_at(at + 8, head + 8, 8))
                return fail(std::string("HEIF file could not be read"));
            size = (std::uint64_t{be(h, 8, 4)} << 32) | be(h, 12, 4);
            header = 16;
        } else if (size == 0) {
            size = file_size - at;
        }
        if (size < header || size > file_size - at)
            return fail(std::string("HEIF box runs past the end of the file"));
        if (type == fourcc("meta")) {
            if (size - header > kMaxMetaBox) return fail(std::string("HEIF meta box too large"));
            std::vector<std::uint8_t> meta(static_cast<std::size_t>(size - header));
            if (!read_at(at + header, meta.data(), meta.size()))
                return fail(std::string("HEIF file could not be read"));
            return heif_meta_has_primary_transform(meta);
        }
        at += size;
    }
    return fail(std::string("HEIF file has no meta box"));
}

}  // namespace kv::image
