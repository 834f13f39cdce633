// heic_pool_bench OUTDIR [--budget-bytes N] [--threads N] FILE...: converts
// every FILE to a JPEG in OUTDIR as a transfer's pipeline does, a converter
// process for each photo (convert_heic_in_process) on as many threads as the
// pipeline has workers (one per core), every conversion taking its share of
// one decode budget: the process's own (sized from this computer), or one of
// N bytes to see another computer's or an older rule's. Prints one JSON line:
// the seconds and the most conversions seen waiting for a share. Not a test.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codec/converter_process.h"
#include "codec/decode_budget.h"
#include "transfer/run.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int usage() {
    std::fprintf(stderr,
                 "usage: heic_pool_bench OUTDIR [--budget-bytes N] [--threads N] FILE...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const fs::path out_dir = argv[1];
    std::uint64_t budget_bytes = 0;
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<fs::path> inputs;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--budget-bytes" && i + 1 < argc)
            budget_bytes = std::strtoull(argv[++i], nullptr, 10);
        else if (arg == "--threads" && i + 1 < argc)
            threads = unsigned(std::max(1, std::atoi(argv[++i])));
        else
            inputs.emplace_back(arg);
    }
    if (inputs.empty()) return usage();
    std::error_code ec;
    fs::create_directories(out_dir, ec);

    std::unique_ptr<kv::DecodeBudget> own;
    if (budget_bytes) own = std::make_unique<kv::DecodeBudget>(budget_bytes);
    kv::DecodeBudget& budget = own ? *own : kv::process_decode_budget();

    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> failed{0};
    std::atomic<std::size_t> most_waiting{0};
    std::atomic<bool> done{false};
    const auto start = Clock::now();
    // Looks at the budget now and then: how many wait for a share shows
    // whether the budget holds conversions back.
    std::thread watch([&] {
        while (!done) {
            most_waiting = std::max(most_waiting.load(), budget.waiting());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            kv::ConverterProcessOptions options;
            options.program = KV_CONVERTER_BIN;
            options.budget = &budget;
            for (std::size_t i; (i = next.fetch_add(1)) < inputs.size();) {
                const fs::path out = out_dir / (inputs[i].stem().string() + ".JPG");
                auto r = kv::convert_heic_in_process(inputs[i], out, kv::kTransferJpegQuality,
                                                     options);
                if (!r) {
                    ++failed;
                    std::fprintf(stderr, "heic_pool_bench: %s: %s\n", inputs[i].c_str(),
                                 r.error().display().c_str());
                }
            }
        });
    for (auto& w : workers) w.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    done = true;
    watch.join();
    std::printf(
        "{\"photos\":%zu,\"failed\":%zu,\"threads\":%u,\"budget_bytes\":%llu,\"seconds\":%.3f,"
        "\"most_waiting_for_a_share\":%zu}\n",
        inputs.size(), failed.load(), threads,
        static_cast<unsigned long long>(budget.capacity()), seconds, most_waiting.load());
    return failed ? 1 : 0;
}
