// A driver of the real back-end without a window: the real start-up (data
// folder, catalogue, device service) with the headless shell, speaking JSON
// lines. One request per line on standard input, {"id":…,"cmd":…,"args":…};
// one answer per line on standard output, {"id":…,"ok":…} or {"id":…,"err":"…"};
// one line per event, {"event":…,"payload":…}; one line per window call,
// {"window":"restore:main"}. A line that is not a request, or that is nested
// more than 128 levels deep, is answered {"id":…,"err":"malformed request
// line…"} and the next line is served.
//
// Options:
//   --no-poll            do not start the device poll loop
//   --fail-emit EVENT    emits of EVENT fail (repeatable)
//   --volume DIR         DIR stands for a mounted removable volume (repeatable);
//                        its id comes from DIR's canonical path, so the same
//                        folder is the same card on every run. With at least
//                        one, the system's own removable volumes are not used.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "commands/respond.h"
#include "ipc/json_text.h"
#include "lib/startup.h"
#include "platform/shell/headless_shell.h"
#include "platform/volumes/folder_volume_source.h"

namespace {

std::mutex g_out_mutex;  // one writer at a time on standard output
// The protocol's own copy of standard output. Libraries print to standard
// output too (libmtp names every phone it detects there), so descriptor 1
// itself is pointed at standard error before anything else runs.
FILE* g_out = stdout;

void write_line(const nlohmann::ordered_json& j) {
    std::lock_guard g(g_out_mutex);
    std::string line = kv::dump_json(j);
    std::fwrite(line.data(), 1, line.size(), g_out);
    std::fputc('\n', g_out);
    std::fflush(g_out);
}

void keep_protocol_output() {
    const int fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return;
    FILE* out = ::fdopen(fd, "w");
    if (!out) {
        ::close(fd);
        return;
    }
    std::fflush(stdout);
    if (::dup2(2, 1) < 0) {
        std::fclose(out);
        return;
    }
    g_out = out;
}

int usage() {
    std::fprintf(
        stderr, "usage: kestrovan-headless [--no-poll] [--fail-emit EVENT]... [--volume DIR]...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    keep_protocol_output();
    kv::StartupOptions options;
    std::vector<std::string> failing;
    std::vector<std::filesystem::path> volumes;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--no-poll") {
            options.start_poll_loop = false;
        } else if (a == "--fail-emit" && i + 1 < argc) {
            failing.emplace_back(argv[++i]);
        } else if (a == "--volume" && i + 1 < argc) {
            volumes.emplace_back(argv[++i]);
        } else {
            return usage();
        }
    }

    if (!volumes.empty()) options.volume_source = std::make_shared<kv::FolderVolumeSource>(volumes);

    auto shell = std::make_shared<kv::shell::HeadlessShell>();
    for (const auto& e : failing) shell->fail_emits(e);
    shell->set_event_listener([](const kv::shell::EmittedEvent& e) {
        nlohmann::ordered_json j;
        j["event"] = e.event;
        j["payload"] = nlohmann::ordered_json::parse(e.payload, nullptr, false);
        write_line(j);
    });

    shell->set_window_listener([](const std::string& call) {
        nlohmann::ordered_json j;
        j["window"] = call;
        write_line(j);
    });

    std::atomic<int> pending{0};
    std::thread reader([&] {
        if (!shell->wait_until_running(std::chrono::minutes(5))) return;
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.empty()) continue;
            // Nothing deeper than the limit is built from a line: copying or
            // writing a value recurses, and a hostile line must not end the
            // driver. The shallow part still names the request.
            auto parsed = kv::ipc::parse_json_limited(line);
            nlohmann::json req = parsed ? std::move(parsed->value) : nlohmann::json();
            const bool too_deep = parsed && parsed->too_deep;
            if (!parsed || too_deep || !req.is_object() || !req.contains("cmd") ||
                !req["cmd"].is_string()) {
                nlohmann::ordered_json j;
                j["id"] = req.is_object() && req.contains("id") ? req["id"] : nlohmann::json();
                j["err"] = too_deep ? std::string("malformed request line: ") + kv::ipc::kTooDeep
                                    : std::string("malformed request line");
                write_line(j);
                continue;
            }
            nlohmann::json id = req.contains("id") ? req["id"] : nlohmann::json();
            std::optional<nlohmann::json> args = nlohmann::json::object();
            if (req.contains("args")) args = req["args"];
            ++pending;
            std::string cmd = req["cmd"].get<std::string>();
            shell->invoke_with(cmd, args, [id, &pending](kv::shell::Answer a) {
                nlohmann::ordered_json j;
                j["id"] = id;
                if (a.ok)
                    j["ok"] = nlohmann::ordered_json::parse(a.payload, nullptr, false);
                else
                    j["err"] = a.payload;
                write_line(j);
                --pending;
            });
        }
        // End of input: wait for the outstanding answers, then end the loop.
        while (pending.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        shell->quit(0);
    });
    int status = kv::run(*shell, std::move(options));
    // Start-up may end before the shell runs (a failure, or a hand-over to
    // the running instance): release the reader either way.
    shell->quit(status);
    reader.join();
    return status;
}
