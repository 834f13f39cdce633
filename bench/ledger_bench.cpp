// Copy-ledger throughput on a real catalogue file in WAL mode: fills a
// ledger of 100,000 rows, then measures membership lookups over 100,000
// fingerprints (half of them present) and single-row inserts, each insert
// committed on its own as a transfer run does. Prints one JSON line; each
// figure is the best of five rounds.
//
//   ledger_bench [rows] [inserts]
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/ledger_store.h"

namespace {

constexpr const char* kDestRoot = "/home/user/pictures/iphone";
constexpr const char* kDeviceKey = "00008110-001a2b3c4d5e801e";

kv::NewLedgerRow ledger_row(std::int64_t i) {
    kv::NewLedgerRow r;
    r.dest_root = kDestRoot;
    r.device_key = kDeviceKey;
    r.filename = fmt::format("IMG_{:06}.HEIC", i);
    r.bytes = 1'000'000 + i;
    r.fingerprint = kv::ledger_fingerprint(r.filename, r.bytes);
    r.relative_path = fmt::format("DCIM/{}APPLE", 100 + i / 1000);
    r.hash_full = fmt::format("{:064x}", i);
    r.device_id = kDeviceKey;
    r.device_name = "iPhone";
    r.transferred_at = 1'700'000'000 + i;
    return r;
}

[[noreturn]] void die(const std::string& what, const kv::DbError& e) {
    std::fprintf(stderr, "ledger_bench: %s: %s\n", what.c_str(), e.display().c_str());
    std::exit(1);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::int64_t rows = argc > 1 ? std::atoll(argv[1]) : 100'000;
    const std::int64_t inserts = argc > 2 ? std::atoll(argv[2]) : 20'000;
    if (rows <= 0 || inserts <= 0) {
        std::fprintf(stderr, "usage: ledger_bench [rows] [inserts]\n");
        return 2;
    }

    std::string tmpl = (std::filesystem::temp_directory_path() / "ledger-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        std::perror("ledger_bench: mkdtemp");
        return 1;
    }
    const std::filesystem::path dir = tmpl;
    int status = 0;
    {
        auto db = kv::open_catalogue(dir / "kestrovan.db");
        if (!db) die("open", db.error());

        // Fill in one transaction: the figures below are about reading and
        // single inserts, not about building the fixture.
        (*db)->with_conn([&](kv::sqlite::Connection& conn) {
            if (auto r = conn.exec("BEGIN"); !r) die("begin", r.error());
            for (std::int64_t i = 0; i < rows; ++i) {
                if (auto r = kv::insert_transferred(conn, ledger_row(i)); !r)
                    die("fill", r.error());
            }
            if (auto r = conn.exec("COMMIT"); !r) die("commit", r.error());
        });

        // Half present (even i below `rows`), half absent (beyond `rows`).
        std::vector<std::string> fingerprints;
        fingerprints.reserve(static_cast<std::size_t>(rows));
        for (std::int64_t i = 0; i < rows; ++i) {
            const std::int64_t n = (i % 2 == 0) ? i : rows + i;
            const auto r = ledger_row(n);
            fingerprints.push_back(r.fingerprint);
        }

        // Each figure is the best of several rounds, so that other work on a
        // shared machine disturbs it less.
        constexpr int kRounds = 5;
        double best_lookups = 0;
        for (int round = 0; round < kRounds; ++round) {
            const auto start = std::chrono::steady_clock::now();
            std::size_t found = 0;
            (*db)->with_conn([&](kv::sqlite::Connection& conn) {
                auto set =
                    kv::find_transferred_fingerprints(conn, kDestRoot, kDeviceKey, fingerprints);
                if (!set) die("lookup", set.error());
                found = set->size();
            });
            best_lookups = std::max(best_lookups, static_cast<double>(rows) / seconds_since(start));
            const auto expected = static_cast<std::size_t>((rows + 1) / 2);
            if (found != expected) {
                std::fprintf(stderr, "ledger_bench: found %zu of %zu present fingerprints\n", found,
                             expected);
                status = 1;
            }
        }

        // Single-row inserts, each committed on its own as a transfer run
        // records a file, new rows every time.
        double best_inserts = 0;
        std::int64_t next = 2 * rows;
        const std::int64_t per_round = std::max<std::int64_t>(1, inserts / kRounds);
        for (int round = 0; round < kRounds; ++round) {
            const auto start = std::chrono::steady_clock::now();
            for (std::int64_t i = 0; i < per_round; ++i) {
                (*db)->with_conn([&](kv::sqlite::Connection& conn) {
                    if (auto r = kv::insert_transferred(conn, ledger_row(next++)); !r)
                        die("insert", r.error());
                });
            }
            best_inserts =
                std::max(best_inserts, static_cast<double>(per_round) / seconds_since(start));
        }

        std::printf("{\"rows\":%lld,\"lookups_per_s\":%.0f,\"inserts_per_s\":%.0f}\n",
                    static_cast<long long>(rows), best_lookups, best_inserts);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return status;
}
