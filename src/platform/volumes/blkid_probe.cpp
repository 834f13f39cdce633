/*
 * Opens a device or image with libblkid, probes its superblocks once and copies the UUID, label
 * and type out. The probe owns the strings it reports, so lookup copies each one before ProbePtr
 * frees the probe on return. A value the filesystem lacks leaves its field empty and the call
 * still succeeds.
 */
#include "platform/volumes/blkid_probe.h"

#include <blkid.h>

#include <memory>

namespace kv {

namespace {

struct ProbeFree {
    void operator()(blkid_struct_probe* p) const { blkid_free_probe(p); }
};
using ProbePtr = std::unique_ptr<blkid_struct_probe, ProbeFree>;

std::optional<std::string> lookup(blkid_probe pr, const char* name) {
    const char* data = nullptr;
    std::size_t len = 0;
    if (blkid_probe_lookup_value(pr, name, &data, &len) != 0 || data == nullptr)
        return std::nullopt;
    // The length counts the terminating NUL.
    std::string value(data, len > 0 && data[len - 1] == '\0' ? len - 1 : len);
    return value;
}

}  // namespace

std::optional<FilesystemIds> probe_filesystem(const std::filesystem::path& device) {
    ProbePtr pr(blkid_new_probe_from_filename(device.c_str()));
    if (!pr) return std::nullopt;
    // Choosing the superblock chain and its flags must come before the probe runs, as they settle
    // which values the lookups can find.
    blkid_probe_enable_superblocks(pr.get(), 1);
    blkid_probe_set_superblocks_flags(pr.get(),
                                      BLKID_SUBLKS_UUID | BLKID_SUBLKS_LABEL | BLKID_SUBLKS_TYPE);
    // 0: found; 1: nothing; -1: error; -2: more than one filesystem (ambivalent).
    if (blkid_do_safeprobe(pr.get()) != 0) return std::nullopt;
    FilesystemIds ids;
    ids.uuid = lookup(pr.get(), "UUID");
    ids.label = lookup(pr.get(), "LABEL");
    ids.type = lookup(pr.get(), "TYPE");
    return ids;
}

}  // namespace kv
