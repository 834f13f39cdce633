/*
 * Runs whole transfers for tests against a real catalogue and lists what they leave on disk.
 * Harness::transfer derives the options and keys, creates the run, sends the walk through it and
 * finishes it only if the walk succeeded; otherwise the walk's error becomes the outcome. File
 * operations supplied by a test are wrapped on the way in, so they see paths under the
 * destination. The catalogue belongs to the Harness, so later transfers on the same one meet the
 * rows of earlier ones.
 */
#include "transfer/harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "db/db_test_util.h"
#include "transfer/temp_folder.h"

namespace kv::test {

Harness::Harness() {
    auto opened = open_catalogue(tmp_ / "data" / "kestrovan.db");
    if (!opened) ADD_FAILURE() << opened.error().display();
    db_ = std::move(*opened);
}

namespace {

// The run reaches its destination through a descriptor of it, by paths
// that name the descriptor ("/proc/self/fd/<n>/./…"). The tests' own
// operations are told the destination's own paths, which they compare and
// name.
std::filesystem::path as_shown(const std::filesystem::path& p,
                               const std::filesystem::path& destination) {
    static const std::string kPrefix = "/proc/self/fd/";
    const std::string s = p.string();
    if (s.rfind(kPrefix, 0) != 0) return p;
    const auto slash = s.find('/', kPrefix.size());
    // For "/proc/self/fd/7/./A.JPG" held is "/proc/self/fd/7" and rest becomes "A.JPG", which is
    // joined to the destination. With no slash after the number, held is the whole path and rest
    // is empty, meaning the destination itself.
    const std::string held = s.substr(0, slash);
    std::string rest = slash == std::string::npos ? "" : s.substr(slash + 1);
    if (rest == ".")
        rest.clear();
    else if (rest.rfind("./", 0) == 0)
        rest = rest.substr(2);
    std::error_code ec;
    // Compares the folders themselves, not their names. A descriptor of some other folder, or a
    // failed comparison, leaves the path as it came.
    if (!std::filesystem::equivalent(held, destination, ec)) return p;
    // Joining an empty rest would add a trailing separator, and the path would no longer equal the
    // destination.
    return rest.empty() ? destination : destination / rest;
}

// Wraps only the operations that are set; an empty one stays empty, so the run can still tell that
// the test gave none.
FinishOps shown_to_tests(FinishOps ops, const std::filesystem::path& dest) {
    using P = std::filesystem::path;
    // f is a copy of the test's function taken before the member is replaced, so the wrapper calls
    // that and not itself.
    if (auto f = ops.convert_heic)
        ops.convert_heic = [f, dest](const P& a, const P& b, float q,
                                     const std::atomic<bool>& stop) {
            return f(as_shown(a, dest), as_shown(b, dest), q, stop);
        };
    if (auto f = ops.hash) ops.hash = [f, dest](const P& a) { return f(as_shown(a, dest)); };
    if (auto f = ops.set_times)
        ops.set_times = [f, dest](const P& a, std::int64_t c, std::optional<std::int64_t> m) {
            return f(as_shown(a, dest), c, m);
        };
    if (auto f = ops.publish)
        ops.publish = [f, dest](const P& a, const P& b) {
            return f(as_shown(a, dest), as_shown(b, dest));
        };
    if (auto f = ops.sync) ops.sync = [f, dest](const P& a) { return f(as_shown(a, dest)); };
    // The whole batch is translated in order and passed on in one call.
    if (auto f = ops.sync_many)
        ops.sync_many = [f, dest](const std::vector<P>& all) {
            std::vector<P> shown;
            for (const auto& a : all) shown.push_back(as_shown(a, dest));
            return f(shown);
        };
    if (auto f = ops.make_private_folder)
        ops.make_private_folder = [f, dest](const P& a) { return f(as_shown(a, dest)); };
    return ops;
}

}  // namespace

TransferOutcome Harness::transfer(FakeWalk& walk, const std::filesystem::path& destination,
                                  const TransferSetup& setup) {
    TransferOutcome out;
    if (setup.make_destination) {
        std::error_code ec;
        std::filesystem::create_directories(destination, ec);
    }
    TransferOptions options =
        make_transfer_options(setup.device_id, destination, setup.date_folders, setup.convert_heic);
    if (setup.temp_folder) options.temp_folder = *setup.temp_folder;
    const std::string dest_key = normalize_dest_root(options.destination_root.string());
    const std::string dev_key = derive_device_key(setup.device_id, setup.device_name);
    auto made = new_transfer_run(
        db_, options, dest_key, dev_key, setup.device_id, setup.device_name, kTransferJpegQuality,
        [&out, &setup](const TransferProgress& p) {
            out.snapshots.push_back(p);
            if (setup.on_progress) setup.on_progress(p);
        },
        shown_to_tests(setup.ops, destination));
    // With no run there is no walk either: calls and temp_folder keep their defaults and
    // after_walk is not called.
    if (!made) {
        out.error = std::move(made.error());
        return out;
    }
    std::unique_ptr<TransferRun> run = std::move(*made);
    // Copied now, because finishing takes the run away.
    out.temp_folder = run->temp_folder();
    run->stop_on(setup.cancel);
    auto walked = walk.run(*run, setup.cancel);
    out.calls = walk.calls();
    // Called after a failed walk too, before its error is translated.
    if (setup.after_walk) setup.after_walk();
    if (walked) {
        // Ownership moves into the finish, so run must not be used after this. The failure branch
        // below still holds it and reads it for the error.
        auto finished = finish_transfer_run(std::move(run));
        if (finished)
            out.result = std::move(*finished);
        else
            out.error = std::move(finished.error());
    } else
        out.error = transfer_error_from_walk(*run, walked.error());
    return out;
}

std::vector<LedgerRow> Harness::ledger() const { return ledger_rows(*db_); }

std::vector<std::string> files_under(const std::filesystem::path& root, bool include_run_folders) {
    std::vector<std::string> out;
    std::error_code ec;
    // A root that cannot be opened gives the end iterator at once, and so an empty list.
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const auto rel = std::filesystem::relative(it->path(), root).generic_string();
        // The path is relative to root, so only entries directly under it can match. Turning off
        // recursion skips everything inside a matching folder.
        if (!include_run_folders && rel.rfind(std::string(kRunFolderPrefix), 0) == 0) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) out.push_back(rel);
    }
    // Directory order is unspecified; sorting lets tests compare with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
}

// Goes by name alone, in directory order; a missing root gives an empty list.
std::vector<std::filesystem::path> run_folders_in(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root, ec))
        if (e.path().filename().string().rfind(std::string(kRunFolderPrefix), 0) == 0)
            out.push_back(e.path());
    return out;
}

}  // namespace kv::test
