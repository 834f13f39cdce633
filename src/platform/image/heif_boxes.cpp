#include "platform/image/heif_boxes.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/io_error.h"
#include "core/unique_fd.h"
#include "platform/image/hevc_sps.h"

namespace kv::image {

namespace {

// A `meta` box holds item descriptions, not picture data; a few kilobytes
// even for a tiled 48-megapixel photo. Anything far larger is not read.
constexpr std::uint64_t kMaxMetaBox = 16 * 1024 * 1024;
// A photo's file is a handful of top-level boxes (`ftyp`, `meta`, `mdat`,
// perhaps `free`); every one is looked at, so their number is bounded.
constexpr std::size_t kMaxTopLevelBoxes = 4096;

// libheif takes the first `pitm` box, the standard allows one: a file of
// two is refused rather than judged as one primary and decoded as another.
constexpr const char* kTwoPrimaries = "HEIF file names more than one primary item";

struct Box {
    std::uint32_t type = 0;
    std::span<const std::uint8_t> body;  // after the header
};

constexpr std::uint32_t fourcc(const char (&s)[5]) {
    return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
           (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}

// `n` big-endian bytes at `at`; the caller has checked they are there.
std::uint64_t be64(std::span<const std::uint8_t> b, std::size_t at, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | b[at + i];
    return v;
}

// The same for fields of at most four bytes.
std::uint32_t be(std::span<const std::uint8_t> b, std::size_t at, std::size_t n) {
    return static_cast<std::uint32_t>(be64(b, at, n));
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
            size = be64(bytes, at + 8, 8);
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

template <class T = HeifPrimaryItem>
Expected<T, std::string> broken(const char* what) {
    return fail(std::string("HEIF ") + what + " box is malformed");
}

// An extent whose fields are all zero bytes wide takes no byte of the box, so
// its count alone could claim billions of them; no photo has more than a few
// per tile.
constexpr std::uint64_t kMaxExtents = 1u << 16;

// A cursor over a box's body that refuses to read past it.
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}
    bool take(std::size_t n, std::uint64_t& v) {
        if (b_.size() - at_ < n) return false;
        v = be64(b_, at_, n);
        at_ += n;
        return true;
    }
    std::span<const std::uint8_t> rest() const { return b_.subspan(at_); }

  private:
    std::span<const std::uint8_t> b_;
    std::size_t at_ = 0;
};

struct Extent {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;  // 0: to the end
};

struct Location {
    std::uint8_t method = 0;  // 0 the file, 1 the `idat` box, 2 another item
    std::vector<Extent> extents;
};

// Item ids and their types, from `iinf`.
Expected<std::vector<std::pair<std::uint32_t, std::uint32_t>>, std::string> item_types(
    std::span<const std::uint8_t> body) {
    using Out = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    Reader r(body);
    std::uint64_t version = 0, flags = 0, count = 0;
    if (!r.take(1, version) || !r.take(3, flags) || !r.take(version == 0 ? 2 : 4, count))
        return broken<Out>("iinf");
    auto entries = children(r.rest());
    if (!entries) return broken<Out>("iinf");
    Out out;
    for (const Box& e : *entries) {
        if (e.type != fourcc("infe")) continue;
        Reader i(e.body);
        std::uint64_t v = 0, f = 0, id = 0, protection = 0, type = 0;
        if (!i.take(1, v) || !i.take(3, f)) return broken<Out>("infe");
        if (v < 2) continue;  // the oldest form names no item type
        if (!i.take(v == 2 ? 2 : 4, id) || !i.take(2, protection) || !i.take(4, type))
            return broken<Out>("infe");
        out.emplace_back(static_cast<std::uint32_t>(id), static_cast<std::uint32_t>(type));
    }
    return out;
}

// Every item's property indices, from one `ipma`, the essential bit taken
// off; index 0 means none.
Expected<std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>, std::string>
associations_of(std::span<const std::uint8_t> body) {
    using Out = std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>;
    if (body.size() < 8) return broken<Out>("ipma");
    const std::uint8_t version = body[0];
    const bool wide_index = (be(body, 1, 3) & 1) != 0;
    const std::size_t id_size = version < 1 ? 2 : 4;
    const std::size_t index_size = wide_index ? 2 : 1;
    const std::uint32_t entries = be(body, 4, 4);
    std::size_t at = 8;
    Out out;
    for (std::uint32_t e = 0; e < entries; ++e) {
        if (body.size() - at < id_size + 1) return broken<Out>("ipma");
        const std::uint32_t id = be(body, at, id_size);
        const std::uint8_t count = body[at + id_size];
        at += id_size + 1;
        if (body.size() - at < std::size_t{count} * index_size) return broken<Out>("ipma");
        std::vector<std::uint32_t> indices;
        for (std::uint8_t i = 0; i < count; ++i, at += index_size)
            indices.push_back(be(body, at, index_size) & (wide_index ? 0x7fffu : 0x7fu));
        out.emplace_back(id, std::move(indices));
    }
    return out;
}

// Every item's data, from `iloc`.
Expected<std::vector<std::pair<std::uint32_t, Location>>, std::string> all_locations(
    std::span<const std::uint8_t> body) {
    using Out = std::vector<std::pair<std::uint32_t, Location>>;
    Reader r(body);
    std::uint64_t version = 0, flags = 0, sizes = 0, more = 0, count = 0;
    if (!r.take(1, version) || !r.take(3, flags) || !r.take(1, sizes) || !r.take(1, more))
        return broken<Out>("iloc");
    if (version > 2) return broken<Out>("iloc");
    const std::size_t offset_size = sizes >> 4, length_size = sizes & 15;
    const std::size_t base_size = more >> 4, index_size = version >= 1 ? more & 15 : 0;
    for (std::size_t n : {offset_size, length_size, base_size, index_size})
        if (n != 0 && n != 4 && n != 8) return broken<Out>("iloc");
    if (!r.take(version < 2 ? 2 : 4, count)) return broken<Out>("iloc");
    Out out;
    std::uint64_t total_extents = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t id = 0, method = 0, reference = 0, base = 0, extents = 0;
        if (!r.take(version < 2 ? 2 : 4, id)) return broken<Out>("iloc");
        if (version >= 1 && !r.take(2, method)) return broken<Out>("iloc");
        if (!r.take(2, reference) || !r.take(base_size, base) || !r.take(2, extents))
            return broken<Out>("iloc");
        // The standard gives a version 1 extent an index; libheif reads one
        // only in version 2 and so takes other bytes for the data.
        if (version == 1 && index_size > 0 && extents > 0)
            return fail(std::string("HEIF iloc box of version 1 gives its extents an index"));
        Location location;
        location.method = static_cast<std::uint8_t>(method & 15);
        total_extents += extents;
        if (total_extents > kMaxExtents) return broken<Out>("iloc");
        for (std::uint64_t e = 0; e < extents; ++e) {
            std::uint64_t index = 0, offset = 0, length = 0;
            if (!r.take(index_size, index) || !r.take(offset_size, offset) ||
                !r.take(length_size, length))
                return broken<Out>("iloc");
            if (offset > UINT64_MAX - base) return broken<Out>("iloc");
            location.extents.push_back({base + offset, length});
        }
        out.emplace_back(static_cast<std::uint32_t>(id), std::move(location));
    }
    return out;
}

// Where the data of item `wanted` lies, from `iloc`.
Expected<std::optional<Location>, std::string> location_of(std::span<const std::uint8_t> body,
                                                           std::uint32_t wanted) {
    auto all = all_locations(body);
    if (!all) return fail(std::move(all.error()));
    for (auto& [id, location] : *all)
        if (id == wanted) return std::optional<Location>(std::move(location));
    return std::optional<Location>();
}

// The first `n` bytes of an item's data, or fewer when the data is shorter.
std::optional<std::vector<std::uint8_t>> item_data_head(const Location& location,
                                                        std::span<const std::uint8_t> idat,
                                                        const HeifFileReader& file, std::size_t n) {
    std::vector<std::uint8_t> out;
    for (const Extent& e : location.extents) {
        if (out.size() >= n) break;
        const std::size_t want = n - out.size();
        if (location.method == 1) {
            if (e.offset > idat.size()) return std::nullopt;
            std::uint64_t available = idat.size() - e.offset;
            if (e.length != 0) {
                if (e.length > available) return std::nullopt;
                available = e.length;
            }
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(available, want));
            out.insert(out.end(), idat.begin() + static_cast<std::ptrdiff_t>(e.offset),
                       idat.begin() + static_cast<std::ptrdiff_t>(e.offset + take));
        } else if (location.method == 0 && file) {
            const auto take = static_cast<std::size_t>(
                e.length == 0 ? want : std::min<std::uint64_t>(e.length, want));
            std::vector<std::uint8_t> bytes(take);
            if (!file(e.offset, bytes.data(), take)) return std::nullopt;
            out.insert(out.end(), bytes.begin(), bytes.end());
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// The output size a grid or overlay item's data declares.
Expected<HeifSize, std::string> derived_canvas(std::uint32_t type,
                                               std::span<const std::uint8_t> data) {
    const char* name = type == fourcc("grid") ? "grid" : "iovl";
    Reader r(data);
    std::uint64_t version = 0, flags = 0, skipped = 0, width = 0, height = 0;
    if (!r.take(1, version) || !r.take(1, flags) || version != 0) return broken<HeifSize>(name);
    // A grid's rows and columns; an overlay's four 16-bit fill values.
    if (!r.take(type == fourcc("grid") ? 2 : 8, skipped)) return broken<HeifSize>(name);
    const std::size_t field = (flags & 1) ? 4 : 2;
    if (!r.take(field, width) || !r.take(field, height)) return broken<HeifSize>(name);
    return HeifSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

// libheif follows references this deep at most before it gives up; far
// deeper is no photo, and the decode plan refuses it.
constexpr int kMaxDerivationDepth = 16;

}  // namespace

HeifSize HeifPrimaryItem::largest_canvas() const {
    HeifSize largest;
    for (const auto& size : {ispe, canvas})
        if (size && size->pixels() > largest.pixels()) largest = *size;
    return largest;
}

bool HeifPrimaryItem::reoriented() const {
    for (const HeifTransform& t : transforms)
        if (t.kind == HeifTransform::Kind::Mirror ||
            (t.kind == HeifTransform::Kind::Rotate && t.quarter_turns != 0))
            return true;
    return false;
}

bool HeifPrimaryItem::mirrored() const {
    for (const HeifTransform& t : transforms)
        if (t.kind == HeifTransform::Kind::Mirror) return true;
    return false;
}

Expected<HeifPrimaryItem, std::string> heif_meta_primary_item(std::span<const std::uint8_t> meta,
                                                              const HeifFileReader& file) {
    if (meta.size() < 4) return broken("meta");
    auto boxes = children(meta.subspan(4));  // after version and flags
    if (!boxes) return broken("meta");

    std::optional<std::uint32_t> primary;
    std::vector<Box> properties;
    std::vector<Box> associations;
    std::optional<Box> iinf, iloc;
    std::span<const std::uint8_t> idat;
    for (const Box& b : *boxes) {
        if (b.type == fourcc("pitm")) {
            if (primary) return fail(std::string(kTwoPrimaries));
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
        } else if (b.type == fourcc("iinf") && !iinf) {
            iinf = b;
        } else if (b.type == fourcc("iloc") && !iloc) {
            iloc = b;
        } else if (b.type == fourcc("idat") && idat.empty()) {
            idat = b.body;
        }
    }
    if (!primary) return fail(std::string("HEIF file names no primary item"));

    HeifPrimaryItem item;
    // Every association is read before answering, so a box that is broken
    // further on is refused whatever it says first.
    for (const Box& ipma : associations) {
        auto entries = associations_of(ipma.body);
        if (!entries) return fail(std::move(entries.error()));
        for (const auto& [id, indices] : *entries) {
            for (const std::uint32_t index : indices) {
                if (index == 0 || index > properties.size()) continue;
                const Box& property = properties[index - 1];
                const auto p = property.body;
                if (id != *primary) continue;
                if (property.type == fourcc("imir")) {
                    if (p.empty()) return broken("imir");
                    HeifTransform t;
                    t.kind = HeifTransform::Kind::Mirror;
                    t.axis = p[0] & 1;
                    item.transforms.push_back(t);
                } else if (property.type == fourcc("irot")) {
                    if (p.empty()) return broken("irot");
                    HeifTransform t;
                    t.kind = HeifTransform::Kind::Rotate;
                    t.quarter_turns = p[0] & 3;
                    item.transforms.push_back(t);
                } else if (property.type == fourcc("clap")) {
                    if (p.size() < 32) return broken("clap");
                    HeifTransform t;
                    t.kind = HeifTransform::Kind::Crop;
                    t.width_n = be(p, 0, 4);
                    t.width_d = be(p, 4, 4);
                    t.height_n = be(p, 8, 4);
                    t.height_d = be(p, 12, 4);
                    t.horizontal_offset_n = static_cast<std::int32_t>(be(p, 16, 4));
                    t.horizontal_offset_d = be(p, 20, 4);
                    t.vertical_offset_n = static_cast<std::int32_t>(be(p, 24, 4));
                    t.vertical_offset_d = be(p, 28, 4);
                    item.transforms.push_back(t);
                } else if (property.type == fourcc("ispe") && !item.ispe) {
                    if (p.size() < 12) return broken("ispe");
                    item.ispe = HeifSize{be(p, 4, 4), be(p, 8, 4)};
                }
            }
        }
    }

    if (iinf) {
        auto listed = item_types(iinf->body);
        if (!listed) return fail(listed.error());
        for (const auto& [id, type] : *listed)
            if (id == *primary) {
                item.item_type = type;
                break;
            }
    }
    if (item.item_type == fourcc("grid") || item.item_type == fourcc("iovl")) {
        // A derived picture's canvas is allocated at the size its own data
        // declares, so that size is the one that counts; one we cannot read
        // is refused rather than guessed.
        if (!iloc) return broken("iloc");
        auto location = location_of(iloc->body, *primary);
        if (!location) return fail(location.error());
        if (!*location) return fail(std::string("HEIF derived image has no data"));
        auto head = item_data_head(**location, idat, file, 20);
        if (!head) return fail(std::string("HEIF derived image data cannot be read"));
        auto canvas = derived_canvas(item.item_type, *head);
        if (!canvas) return fail(canvas.error());
        item.canvas = *canvas;
    }
    return item;
}

Expected<bool, std::string> heif_meta_has_primary_transform(std::span<const std::uint8_t> meta) {
    auto item = heif_meta_primary_item(meta);
    if (!item) return fail(item.error());
    return item->reoriented();
}

namespace {

// --- the decode plan ---------------------------------------------------------

// A stream needs a handful of NAL units; far more is not a picture.
constexpr std::size_t kMaxStreamNals = 4096;
// A parameter set is a few dozen bytes.
constexpr std::size_t kMaxParameterSet = 64 * 1024;
// A unit's header and the start of a slice's or picture parameter set's,
// with room for escaped bytes.
constexpr std::size_t kNalHeadBytes = 16;
// A decoder's own records beside a picture's samples (per-block modes,
// motion and filter flags), per luma sample, with room to spare.
constexpr std::uint64_t kDecoderBytesPerPixel = 4;
// The largest sample layout a canvas may take: three full planes of 16 bits.
constexpr std::uint64_t kCanvasBytesPerPixel = 6;
// An encoder pads a picture up to whole coding blocks, at most 64 a side.
constexpr std::uint64_t kCodingBlockPadding = 64;

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
    return a * b;
}

// The items of a `meta` box and how they refer to one another, by item id.
struct ItemGraph {
    std::unordered_map<std::uint32_t, std::uint32_t> types;
    std::unordered_map<std::uint32_t, Location> locations;
    std::vector<Box> properties;
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> associations;  // 1-based
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> derived;       // `dimg`, the first
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> alpha;  // master: alpha items
    std::span<const std::uint8_t> idat;
    std::optional<std::uint32_t> primary;
};


bool is_alpha_aux_type(std::span<const std::uint8_t> auxc) {
    if (auxc.size() < 4) return false;
    const auto text = auxc.subspan(4);
    const std::string type(text.begin(), std::find(text.begin(), text.end(), std::uint8_t{0}));
    return type == "urn:mpeg:hevc:2015:auxid:1" ||
           type == "urn:mpeg:mpegB:cicp:systems:auxiliary:alpha";
}

Expected<ItemGraph, std::string> item_graph(std::span<const std::uint8_t> meta) {
    using Out = ItemGraph;
    if (meta.size() < 4) return broken<Out>("meta");
    auto boxes = children(meta.subspan(4));
    if (!boxes) return broken<Out>("meta");
    ItemGraph g;
    std::optional<Box> iref;
    bool have_iinf = false, have_iloc = false, have_idat = false;
    for (const Box& b : *boxes) {
        if (b.type == fourcc("pitm")) {
            if (g.primary) return fail(std::string(kTwoPrimaries));
            if (b.body.size() < 6) return broken<Out>("pitm");
            const bool wide = b.body[0] >= 1;
            if (wide && b.body.size() < 8) return broken<Out>("pitm");
            g.primary = be(b.body, 4, wide ? 4 : 2);
        } else if (b.type == fourcc("iprp")) {
            auto inner = children(b.body);
            if (!inner) return broken<Out>("iprp");
            std::vector<Box> ipmas;
            for (const Box& p : *inner) {
                if (p.type == fourcc("ipco")) {
                    auto props = children(p.body);
                    if (!props) return broken<Out>("ipco");
                    g.properties.insert(g.properties.end(), props->begin(), props->end());
                } else if (p.type == fourcc("ipma")) {
                    ipmas.push_back(p);
                }
            }
            for (const Box& ipma : ipmas) {
                auto entries = associations_of(ipma.body);
                if (!entries) return fail(std::move(entries.error()));
                for (auto& [id, indices] : *entries) {
                    auto& into = g.associations[id];
                    into.insert(into.end(), indices.begin(), indices.end());
                }
            }
        } else if (b.type == fourcc("iinf") && !have_iinf) {
            auto types = item_types(b.body);
            if (!types) return fail(types.error());
            for (const auto& [id, type] : *types) g.types.emplace(id, type);
            have_iinf = true;
        } else if (b.type == fourcc("iloc") && !have_iloc) {
            auto locations = all_locations(b.body);
            if (!locations) return fail(locations.error());
            for (auto& [id, l] : *locations) g.locations.emplace(id, std::move(l));
            have_iloc = true;
        } else if (b.type == fourcc("idat") && !have_idat) {
            g.idat = b.body;
            have_idat = true;
        } else if (b.type == fourcc("iref") && !iref) {
            iref = b;
        }
    }
    if (!g.primary) return fail(std::string("HEIF file names no primary item"));
    if (iref) {
        if (iref->body.size() < 4) return broken<Out>("iref");
        const std::size_t id_size = iref->body[0] == 0 ? 2 : 4;
        auto references = children(iref->body.subspan(4));
        if (!references) return broken<Out>("iref");
        std::vector<std::pair<std::uint32_t, std::uint32_t>> auxiliary;  // item, master
        for (const Box& ref : *references) {
            Reader r(ref.body);
            std::uint64_t from = 0, count = 0;
            if (!r.take(id_size, from) || !r.take(2, count)) return broken<Out>("iref");
            std::vector<std::uint32_t> to;
            for (std::uint64_t i = 0; i < count; ++i) {
                std::uint64_t id = 0;
                if (!r.take(id_size, id)) return broken<Out>("iref");
                to.push_back(static_cast<std::uint32_t>(id));
            }
            if (ref.type == fourcc("dimg"))
                g.derived.emplace(static_cast<std::uint32_t>(from), std::move(to));
            else if (ref.type == fourcc("auxl"))
                for (std::uint32_t master : to)
                    auxiliary.emplace_back(static_cast<std::uint32_t>(from), master);
        }
        for (const auto& [item, master] : auxiliary) {
            auto found = g.associations.find(item);
            if (found == g.associations.end()) continue;
            for (std::uint32_t index : found->second)
                if (index != 0 && index <= g.properties.size() &&
                    g.properties[index - 1].type == fourcc("auxC") &&
                    is_alpha_aux_type(g.properties[index - 1].body)) {
                    g.alpha[master].push_back(item);
                    break;
                }
        }
    }
    return g;
}

// What decoding one item (with everything it is made from) costs.
struct ItemCost {
    std::uint64_t operations = 0;    // coded pictures decoded
    std::uint64_t coded_pixels = 0;  // their pixels in all
    HeifSize largest_coded;
    HeifSize largest_canvas;
    std::uint64_t peak_bytes = 0;    // held at once while it decodes
    std::uint64_t result_bytes = 0;  // the decoded item, held once it is done
    bool monochrome = false;         // every picture it is drawn from lacks chroma
};

HeifSize larger(HeifSize a, HeifSize b) {
    return b.pixels() > a.pixels() ? b : a;
}

std::string fourcc_text(std::uint32_t type) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((type >> shift) & 0xff);
        out += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return out;
}

class Planner {
  public:
    Planner(const ItemGraph& g, const HeifFileReader& file) : g_(g), file_(file) {}

    Expected<ItemCost, std::string> cost(std::uint32_t id, int depth) {
        if (auto done = memo_.find(id); done != memo_.end()) return done->second;
        if (depth > kMaxDerivationDepth)
            return fail(std::string("HEIF image references nest too deep"));
        for (std::uint32_t open : open_)
            if (open == id) return fail(std::string("HEIF image references form a loop"));
        open_.push_back(id);
        auto c = compute(id, depth);
        open_.pop_back();
        if (!c) return c;
        memo_.emplace(id, *c);
        return c;
    }

  private:
    Expected<ItemCost, std::string> compute(std::uint32_t id, int depth) {
        const auto listed = g_.types.find(id);
        if (listed == g_.types.end())
            return fail("HEIF item " + std::to_string(id) + " is not listed");
        const std::uint32_t* type = &listed->second;
        ItemCost c;
        if (*type == fourcc("hvc1")) {
            auto coded = coded_cost(id);
            if (!coded) return coded;
            c = *coded;
        } else if (*type == fourcc("grid") || *type == fourcc("iovl") ||
                   *type == fourcc("iden")) {
            auto derived = derived_cost(id, *type, depth);
            if (!derived) return derived;
            c = *derived;
        } else {
            return fail("HEIF image item of type '" + fourcc_text(*type) +
                        "' cannot be checked before it is decoded");
        }
        const auto alphas = g_.alpha.find(id);
        for (std::uint32_t alpha :
             alphas == g_.alpha.end() ? std::vector<std::uint32_t>{} : alphas->second) {
            auto a = cost(alpha, depth + 1);
            if (!a) return a;
            add_inputs(c, *a, 1);
            c.peak_bytes = std::max(c.peak_bytes, sat_add(c.result_bytes, a->peak_bytes));
            c.result_bytes = sat_add(c.result_bytes, a->result_bytes);
        }
        // A turn, mirror or crop copies the decoded item.
        c.peak_bytes = std::max(c.peak_bytes, sat_mul(c.result_bytes, 2));
        return c;
    }

    static void add_inputs(ItemCost& c, const ItemCost& input, std::uint64_t times) {
        c.operations = sat_add(c.operations, sat_mul(input.operations, times));
        c.coded_pixels = sat_add(c.coded_pixels, sat_mul(input.coded_pixels, times));
        c.largest_coded = larger(c.largest_coded, input.largest_coded);
        c.largest_canvas = larger(c.largest_canvas, input.largest_canvas);
    }

    std::vector<std::uint32_t> properties_of(std::uint32_t id, std::uint32_t type) const {
        std::vector<std::uint32_t> out;
        const auto found = g_.associations.find(id);
        if (found == g_.associations.end()) return out;
        for (std::uint32_t index : found->second)
            if (index != 0 && index <= g_.properties.size() &&
                g_.properties[index - 1].type == type)
                out.push_back(index - 1);
        return out;
    }

    const Location* location(std::uint32_t id) const {
        const auto found = g_.locations.find(id);
        return found == g_.locations.end() ? nullptr : &found->second;
    }

    // Reads `n` bytes at `offset` of an item's data, across its extents.
    bool read_item(const Location& l, std::uint64_t offset, std::uint8_t* into,
                   std::size_t n) const {
        for (const Extent& e : l.extents) {
            if (n == 0) return true;
            if (offset >= e.length) {
                offset -= e.length;
                continue;
            }
            const auto take =
                static_cast<std::size_t>(std::min<std::uint64_t>(n, e.length - offset));
            if (offset > UINT64_MAX - e.offset) return false;
            const std::uint64_t at = e.offset + offset;
            if (l.method == 1) {
                if (at > g_.idat.size() || take > g_.idat.size() - at) return false;
                std::copy_n(g_.idat.begin() + static_cast<std::ptrdiff_t>(at), take, into);
            } else if (l.method == 0 && file_) {
                if (!file_(at, into, take)) return false;
            } else {
                return false;
            }
            into += take;
            n -= take;
            offset = 0;
        }
        return n == 0;
    }

    Expected<ItemCost, std::string> coded_cost(std::uint32_t id) {
        const std::string item = "HEIF item " + std::to_string(id);
        const auto ispes = properties_of(id, fourcc("ispe"));
        if (ispes.empty()) return fail(item + " declares no size");
        const auto ispe_body = g_.properties[ispes.front()].body;
        if (ispe_body.size() < 12) return broken<ItemCost>("ispe");
        const HeifSize declared{be(ispe_body, 4, 4), be(ispe_body, 8, 4)};
        const auto configs = properties_of(id, fourcc("hvcC"));
        if (configs.empty()) return fail(item + " has no hvcC box");

        // The units as the decoder is given them: the configuration's, then
        // the stream's. A parameter set replaces an earlier one of its id;
        // each slice is decoded under the sequence parameter set its
        // picture parameter set names at that moment.
        std::vector<HevcSps> sets;
        std::unordered_map<std::uint32_t, HevcSps> sps_by_id;
        std::unordered_map<std::uint32_t, std::uint32_t> sps_of_pps;
        bool slices = false, without_chroma = true;
        const auto take_nal =
            [&](std::span<const std::uint8_t> nal) -> Expected<void, std::string> {
            // libde265 skips what belongs to a layer above the base one.
            if (nal.empty() || hevc_nal_layer(nal) > 0) return {};
            const std::uint8_t type = hevc_nal_type(nal);
            if (type == kHevcSpsNalType) {
                auto sps = parse_hevc_sps(nal);
                if (!sps) return fail(item + ": " + sps.error());
                sets.push_back(*sps);
                sps_by_id.insert_or_assign(sps->id, *sps);
            } else if (type == kHevcPpsNalType) {
                // One that cannot be read leaves the chroma of the slices
                // that name it unknown, which is not grey.
                if (auto pps = parse_hevc_pps(nal))
                    sps_of_pps.insert_or_assign(pps->id, pps->sps_id);
            } else if (type < kHevcFirstNonVclNalType) {
                slices = true;
                const auto pps = hevc_slice_pps_id(nal);
                const auto sps_id = pps ? sps_of_pps.find(*pps) : sps_of_pps.end();
                const auto sps =
                    sps_id != sps_of_pps.end() ? sps_by_id.find(sps_id->second) : sps_by_id.end();
                if (sps == sps_by_id.end() || sps->second.chroma_format != 0)
                    without_chroma = false;
            }
            return {};
        };
        for (std::uint32_t config : configs)
            if (auto r = for_each_hvcc_nal(g_.properties[config].body, take_nal); !r)
                return fail(r.error());

        const Location* l = location(id);
        if (!l) return fail(item + " has no data");
        std::uint64_t length = 0;
        for (const Extent& e : l->extents) {
            if (e.length == 0) return fail(item + " has data of no stated length");
            length = sat_add(length, e.length);
        }
        const auto unreadable = [&] { return fail(item + " has a stream that cannot be read"); };
        std::uint64_t pictures = 0;
        std::uint64_t at = 0;
        for (std::size_t n = 0; at < length; ++n) {
            if (n == kMaxStreamNals) return fail(item + " has too many NAL units");
            std::uint8_t size_field[4];
            if (length - at < 4 || !read_item(*l, at, size_field, 4)) return unreadable();
            const std::uint64_t size = be(std::span<const std::uint8_t>(size_field), 0, 4);
            // libheif refuses a stream whose unit runs past its end before
            // the decoder sees any of it.
            if (size > length - at - 4) break;
            at += 4;
            if (size == 0) continue;  // skipped by libheif
            if (size < 2) return unreadable();
            // A sequence parameter set is read whole; of any other unit, the
            // header and the few bytes after it that name a parameter set.
            std::vector<std::uint8_t> nal(
                static_cast<std::size_t>(std::min<std::uint64_t>(size, kNalHeadBytes)));
            if (!read_item(*l, at, nal.data(), nal.size())) return unreadable();
            const std::uint8_t type = hevc_nal_type(nal);
            if (hevc_nal_layer(nal) == 0 && type == kHevcSpsNalType) {
                if (size > kMaxParameterSet) return fail(item + " has an oversized SPS");
                nal.resize(static_cast<std::size_t>(size));
                if (!read_item(*l, at, nal.data(), nal.size())) return unreadable();
            } else if (hevc_nal_layer(nal) == 0 && type < kHevcFirstNonVclNalType) {
                if (size < 3) return unreadable();
                if (nal[2] & 0x80) ++pictures;  // the first slice of a picture
            }
            if (auto r = take_nal(nal); !r) return fail(r.error());
            at += size;
        }
        if (sets.empty()) return fail(item + " has no sequence parameter set");

        ItemCost c;
        std::uint64_t picture_bytes = 0;
        for (const HevcSps& sps : sets) {
            const auto limit = [](std::uint32_t side) {
                return (std::uint64_t{side} + kCodingBlockPadding - 1) / kCodingBlockPadding *
                       kCodingBlockPadding;
            };
            if (sps.width > limit(declared.width) || sps.height > limit(declared.height))
                return fail(item + " is coded at " + std::to_string(sps.width) + " x " +
                            std::to_string(sps.height) + " pixels, larger than its declared " +
                            std::to_string(declared.width) + " x " +
                            std::to_string(declared.height));
            const HeifSize size{static_cast<std::uint32_t>(sps.width),
                                static_cast<std::uint32_t>(sps.height)};
            c.largest_coded = larger(c.largest_coded, size);
            picture_bytes = std::max(picture_bytes, sps.picture_bytes());
        }
        // Each picture is decoded at its full coded size; libheif refuses
        // more than its limit of them before any is decoded.
        const std::uint64_t held = std::clamp<std::uint64_t>(pictures, 1, kHeifMaxPicturesPerItem);
        c.operations = held;
        c.coded_pixels = sat_mul(held, c.largest_coded.pixels());
        c.monochrome = slices && without_chroma;
        // The decoder's pictures and records, and libheif's copy of the one
        // it hands out.
        c.result_bytes = picture_bytes;
        c.peak_bytes = sat_add(sat_add(sat_mul(held, picture_bytes),
                                       sat_mul(c.coded_pixels, kDecoderBytesPerPixel)),
                               picture_bytes);
        return c;
    }

    Expected<ItemCost, std::string> derived_cost(std::uint32_t id, std::uint32_t type, int depth) {
        std::vector<std::uint32_t> inputs;
        if (auto found = g_.derived.find(id); found != g_.derived.end()) inputs = found->second;
        if (inputs.empty()) return fail(std::string("HEIF derived image has no inputs"));
        ItemCost c;
        if (type == fourcc("iden")) {
            inputs.resize(1);
        } else {
            const Location* l = location(id);
            if (!l) return fail(std::string("HEIF derived image has no data"));
            auto head = item_data_head(*l, g_.idat, file_, 20);
            if (!head) return fail(std::string("HEIF derived image data cannot be read"));
            auto canvas = derived_canvas(type, *head);
            if (!canvas) return fail(canvas.error());
            c.largest_canvas = *canvas;
            c.result_bytes = sat_mul(canvas->pixels(), kCanvasBytesPerPixel);
            if (type == fourcc("grid")) {
                if (head->size() < 4) return broken<ItemCost>("grid");
                const std::uint64_t tiles = std::uint64_t{(*head)[2] + 1u} * ((*head)[3] + 1u);
                if (inputs.size() < tiles) return fail(std::string("HEIF grid lacks tiles"));
                inputs.resize(static_cast<std::size_t>(tiles));
            }
        }
        // Inputs are decoded one after the other, a grid's tiles several at
        // once; every reference is decoded anew, however often it repeats.
        std::uint64_t largest_peak = 0, largest_result = 0;
        c.monochrome = true;
        for (std::uint32_t input : inputs) {
            auto i = cost(input, depth + 1);
            if (!i) return i;
            add_inputs(c, *i, 1);
            c.monochrome = c.monochrome && i->monochrome;
            largest_peak = std::max(largest_peak, i->peak_bytes);
            largest_result = std::max(largest_result, i->result_bytes);
        }
        if (type == fourcc("iden")) {
            c.peak_bytes = largest_peak;
            c.result_bytes = largest_result;
        } else if (type == fourcc("grid")) {
            const std::uint64_t at_once = std::min<std::uint64_t>(inputs.size(), kHeifTilesAtOnce);
            c.peak_bytes = sat_add(c.result_bytes, sat_mul(at_once, largest_peak));
        } else {
            // Each input is converted before it is laid on the canvas.
            c.peak_bytes =
                sat_add(c.result_bytes, sat_add(largest_peak, sat_mul(largest_result, 2)));
        }
        return c;
    }

    const ItemGraph& g_;
    const HeifFileReader& file_;
    std::unordered_map<std::uint32_t, ItemCost> memo_;
    std::vector<std::uint32_t> open_;
};

}  // namespace

Expected<HeifDecodePlan, std::string> heif_meta_decode_plan(std::span<const std::uint8_t> meta,
                                                            const HeifFileReader& file) {
    auto graph = item_graph(meta);
    if (!graph) return fail(graph.error());
    Planner planner(*graph, file);
    auto c = planner.cost(*graph->primary, 0);
    if (!c) return fail(c.error());
    HeifDecodePlan plan;
    plan.decode_operations = c->operations;
    plan.coded_pixels = c->coded_pixels;
    plan.largest_coded = c->largest_coded;
    plan.largest_canvas = c->largest_canvas;
    plan.peak_bytes = c->peak_bytes;
    plan.result_bytes = c->result_bytes;
    plan.monochrome = c->monochrome;
    return plan;
}

namespace {

// Finds the file's `meta` box and hands its contents (from the version field
// on) and a reader of the whole file to `use`.
template <class T, class F>
Expected<T, std::string> with_meta_box(const std::filesystem::path& path, F&& use) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return fail(last_io_error().display());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(last_io_error().display());
    const auto file_size = static_cast<std::uint64_t>(st.st_size);

    const HeifFileReader read_at = [&](std::uint64_t offset, std::uint8_t* into,
                                       std::size_t n) -> bool {
        if (offset > file_size || n > file_size - offset) return false;
        std::size_t done = 0;
        while (done < n) {
            ssize_t r = ::pread(fd.get(), into + done, n - done, static_cast<off_t>(offset + done));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            done += static_cast<std::size_t>(r);
        }
        return true;
    };

    // Every top-level box is looked at: libheif takes the last `meta` box,
    // the standard allows one, so a file of two is refused rather than
    // judged by one and decoded by the other.
    std::optional<std::vector<std::uint8_t>> meta;
    std::uint64_t at = 0;
    for (std::size_t boxes = 0; file_size - at >= 8; ++boxes) {
        if (boxes == kMaxTopLevelBoxes) return fail(std::string("HEIF file has too many boxes"));
        std::uint8_t head[16];
        if (!read_at(at, head, 8)) return fail(std::string("HEIF file could not be read"));
        const std::span<const std::uint8_t> h(head);
        std::uint64_t size = be(h, 0, 4);
        const std::uint32_t type = be(h, 4, 4);
        std::uint64_t header = 8;
        if (size == 1) {
            if (file_size - at < 16 || !read_at(at + 8, head + 8, 8))
                return fail(std::string("HEIF file could not be read"));
            size = be64(h, 8, 8);
            header = 16;
        } else if (size == 0) {
            size = file_size - at;
        }
        if (size < header || size > file_size - at)
            return fail(std::string("HEIF box runs past the end of the file"));
        if (type == fourcc("meta")) {
            if (meta) return fail(std::string("HEIF file has more than one meta box"));
            if (size - header > kMaxMetaBox) return fail(std::string("HEIF meta box too large"));
            meta.emplace(static_cast<std::size_t>(size - header));
            if (!read_at(at + header, meta->data(), meta->size()))
                return fail(std::string("HEIF file could not be read"));
        }
        at += size;
    }
    if (!meta) return fail(std::string("HEIF file has no meta box"));
    return use(std::span<const std::uint8_t>(*meta), read_at);
}

}  // namespace

Expected<HeifPrimaryItem, std::string> read_heif_primary_item(const std::filesystem::path& path) {
    return with_meta_box<HeifPrimaryItem>(
        path, [](std::span<const std::uint8_t> meta, const HeifFileReader& file) {
            return heif_meta_primary_item(meta, file);
        });
}

Expected<HeifDecodePlan, std::string> read_heif_decode_plan(const std::filesystem::path& path) {
    return with_meta_box<HeifDecodePlan>(
        path, [](std::span<const std::uint8_t> meta, const HeifFileReader& file) {
            return heif_meta_decode_plan(meta, file);
        });
}

Expected<bool, std::string> heif_primary_item_is_transformed(const std::filesystem::path& path) {
    auto item = read_heif_primary_item(path);
    if (!item) return fail(item.error());
    return item->reoriented();
}

}  // namespace kv::image
