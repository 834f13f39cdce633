// The whole back-end in its own process: `kestrovan-headless --volume DIR`
// takes a fixture folder as a card, and the test drives discovery, preview,
// transfers, a cancellation and a killed driver through its JSON lines.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "device/ffi/storage/e2e/fuse_daemon.h"
#include "lib/headless_child.h"
#include "lib/process_support.h"
#include "platform/volumes/folder_volume_source.h"
#include "support/support.h"

namespace kv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Fixture {
    TempDir dir;
    fs::path card = dir / "card";
    fs::path dest = dir / "Photos";
    fs::path run = dir / "run";
    std::string id;
    std::map<std::string, std::string> files;  // file name -> content

    explicit Fixture(int photos) {
        for (int i = 0; i < photos; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "IMG_%04d.JPG", i);
            std::string content = "photo " + std::to_string(i) + " " +
                                  std::string(static_cast<std::size_t>(10 + i % 50), 'x');
            write_file(card / "DCIM" / "100TEST" / name, content);
            files[name] = content;
        }
        id = "vol:" + folder_volume(card).id;
        fs::create_directories(dest);  // the folder the user chose
        fs::create_directories(run);
        ::chmod(run.c_str(), 0700);
    }

    std::map<std::string, std::string> env(const fs::path& data_home) const {
        return {{"XDG_DATA_HOME", data_home.string()},
                {"XDG_RUNTIME_DIR", run.string()},
                {"HOME", dir.path().string()},
                {"NO_COLOR", "1"},
                {"PATH", "/usr/bin:/bin"}};
    }
    std::map<std::string, std::string> env() const { return env(dir.path()); }

    std::unique_ptr<HeadlessChild> start(std::vector<std::string> args,
                                         const std::string& name = "driver") const {
        args.push_back("--volume");
        args.push_back(card.string());
        return std::make_unique<HeadlessChild>(KV_HEADLESS_BIN, args, env(),
                                               dir / (name + ".stderr"));
    }

    json transfer(int request) const {
        return json{
            {"id", request},
            {"cmd", "start_transfer"},
            {"args",
             {{"args",
               {{"udid", id}, {"destinationRoot", dest.string()}, {"destinationStyle", "flat"}}}}}};
    }
    json preview(int request) const {
        return json{{"id", request},
                    {"cmd", "preview_transfer"},
                    {"args", {{"udid", id}, {"destinationRoot", dest.string()}}}};
    }

    std::string log() const {
        for (const auto& e : fs::directory_iterator(dir / "Kestrovan" / "logs"))
            if (e.path().filename().string().rfind("kestrovan.log.", 0) == 0)
                return read_file(e.path());
        return {};
    }
};

json request(int id, const std::string& cmd, json args = json::object()) {
    return json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

// Everything under the destination: the copies by file name, and any
// leftover that is not a finished copy.
struct Destination {
    std::map<std::string, std::string> copies;
    std::vector<std::string> leftovers;
};

Destination look_at(const fs::path& dest) {
    Destination d;
    if (!fs::exists(dest)) return d;
    for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string name = it->path().filename().string();
        if (name.rfind(".kestrovan-tmp-", 0) == 0 || name.find(".part") != std::string::npos ||
            name.rfind("kv-stream-", 0) == 0) {
            d.leftovers.push_back(fs::relative(it->path(), dest).string());
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) {
            EXPECT_EQ(d.copies.count(name), 0u) << "two copies named " << name;
            d.copies[name] = read_file(it->path());
        }
    }
    return d;
}

// Every copy is complete: the same bytes as the card's file of that name.
void expect_complete(const Destination& d, const Fixture& f) {
    for (const auto& [name, content] : d.copies) {
        auto it = f.files.find(name);
        ASSERT_NE(it, f.files.end()) << "unexpected file " << name;
        EXPECT_EQ(content, it->second) << name;
    }
}

TEST(HeadlessVolumes, DiscoverDevicesAnswersTheFolderAsAVolumeAfterItsDeviceChange) {
    Fixture f(2);
    for (int round = 0; round < 2; ++round) {  // the same id on every run
        auto child = f.start({"--no-poll"}, "round" + std::to_string(round));
        child->send(request(1, "discover_devices"));
        auto answer = child->answer(1);
        ASSERT_TRUE(answer);
        ASSERT_TRUE(answer->contains("ok")) << answer->dump();
        const json& devices = (*answer)["ok"];
        ASSERT_EQ(devices.size(), 1u);
        EXPECT_EQ(devices[0]["id"], f.id);
        EXPECT_EQ(devices[0]["name"], "card (folder)");
        EXPECT_EQ(devices[0]["kind"], "storage");
        ASSERT_EQ(child->seen().size(), 2u);
        EXPECT_TRUE(is_event(child->seen()[0], "device-change"));
        EXPECT_EQ(child->seen()[0]["payload"], devices);
        child->close_input();
        EXPECT_EQ(child->wait(), 0);
    }
}

TEST(HeadlessVolumes, AFailedDeviceChangeEmitWarnsOnceAndTheNextEmitGoesOut) {
    Fixture f(2);
    auto child = f.start({"--no-poll", "--fail-emit", "device-change"});
    child->send(request(1, "discover_devices"));
    child->send(f.preview(2));
    auto listed = child->answer(1);
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)["ok"][0]["id"], f.id);
    ASSERT_TRUE(child->answer(2));
    child->close_input();
    EXPECT_EQ(child->wait(), 0);

    std::size_t changes = 0, scans = 0;
    for (const auto& l : child->seen()) {
        changes += is_event(l, "device-change") ? 1 : 0;
        scans += is_event(l, "scan-progress") ? 1 : 0;
    }
    EXPECT_EQ(changes, 0u);
    EXPECT_GE(scans, 1u);
    EXPECT_EQ(count_of(f.log(), "WARN kestrovan_lib: failed to emit device-change"), 1u);
}

TEST(HeadlessTransfer, ThePollLoopFindsTheCardAndATransferCopiesItOnce) {
    Fixture f(40);
    auto child = f.start({});
    // Nothing is asked: the poll loop's first discovery reports the card.
    auto change = child->read_until([&](const json& l) {
        return is_event(l, "device-change") && l["payload"].size() == 1 &&
               l["payload"][0]["id"] == f.id;
    });
    ASSERT_TRUE(change);

    child->send(f.preview(1));
    auto preview = child->answer(1);
    ASSERT_TRUE(preview && preview->contains("ok")) << (preview ? preview->dump() : "");
    EXPECT_EQ((*preview)["ok"]["totalFiles"], 40);
    EXPECT_EQ((*preview)["ok"]["newCount"], 40);
    EXPECT_EQ((*preview)["ok"]["knownCount"], 0);

    child->send(f.transfer(2));
    const std::size_t before = child->seen().size();
    auto first = child->answer(2);
    ASSERT_TRUE(first && first->contains("ok")) << (first ? first->dump() : "");
    std::uint64_t bytes = 0;
    for (const auto& [name, content] : f.files) bytes += content.size();
    EXPECT_EQ((*first)["ok"], (json{{"completed", 40},
                                    {"skipped", 0},
                                    {"failed", json::array()},
                                    {"deleteFailures", json::array()},
                                    {"bytesTransferred", bytes}}));
    std::size_t progress = 0;
    json last;
    for (std::size_t i = before; i < child->seen().size(); ++i)
        if (is_event(child->seen()[i], "transfer-progress")) {
            ++progress;
            last = child->seen()[i]["payload"];
        }
    EXPECT_GE(progress, 40u);
    EXPECT_EQ(last["completed"], 40);
    const Destination copied = look_at(f.dest);
    EXPECT_EQ(copied.copies.size(), 40u);
    EXPECT_TRUE(copied.leftovers.empty());
    expect_complete(copied, f);

    child->send(f.transfer(3));
    auto second = child->answer(3);
    ASSERT_TRUE(second && second->contains("ok"));
    EXPECT_EQ((*second)["ok"]["completed"], 0);
    EXPECT_EQ((*second)["ok"]["skipped"], 40);
    child->send(f.preview(4));
    auto known = child->answer(4);
    ASSERT_TRUE(known);
    EXPECT_EQ((*known)["ok"]["knownCount"], 40);
    EXPECT_EQ((*known)["ok"]["newCount"], 0);
    EXPECT_EQ(look_at(f.dest).copies, copied.copies);
    child->close_input();
    EXPECT_EQ(child->wait(), 0);
}

// Two photos of one card that the ledger cannot tell apart (one name, one
// size, after a folder-number rollover): the preview and the transfer agree
// that both are new, and after it that both are known.
TEST(HeadlessTransfer, PreviewAndTransferAgreeOnTwoPhotosSharingAFingerprint) {
    Fixture f(0);
    write_file(f.card / "DCIM" / "100TEST" / "IMG_0100.JPG", "the first photo");
    write_file(f.card / "DCIM" / "101TEST" / "IMG_0100.JPG", "the other photo");
    auto child = f.start({});
    ASSERT_TRUE(child->read_until(
        [&](const json& l) { return is_event(l, "device-change") && l["payload"].size() == 1; }));

    child->send(f.preview(1));
    auto before = child->answer(1);
    ASSERT_TRUE(before && before->contains("ok")) << (before ? before->dump() : "");
    EXPECT_EQ((*before)["ok"]["newCount"], 2);
    EXPECT_EQ((*before)["ok"]["knownCount"], 0);

    child->send(f.transfer(2));
    auto first = child->answer(2);
    ASSERT_TRUE(first && first->contains("ok")) << (first ? first->dump() : "");
    EXPECT_EQ((*first)["ok"]["completed"], 2);
    EXPECT_EQ((*first)["ok"]["skipped"], 0);
    std::set<std::string> contents;
    for (const auto& [name, content] : look_at(f.dest).copies) contents.insert(content);
    EXPECT_EQ(contents, (std::set<std::string>{"the first photo", "the other photo"}));

    child->send(f.preview(3));
    auto after = child->answer(3);
    ASSERT_TRUE(after && after->contains("ok"));
    EXPECT_EQ((*after)["ok"]["newCount"], 0);
    EXPECT_EQ((*after)["ok"]["knownCount"], 2);

    child->send(f.transfer(4));
    auto second = child->answer(4);
    ASSERT_TRUE(second && second->contains("ok"));
    EXPECT_EQ((*second)["ok"]["completed"], 0);
    EXPECT_EQ((*second)["ok"]["skipped"], 2);
    child->close_input();
    EXPECT_EQ(child->wait(), 0);
}

TEST(HeadlessTransfer, CancelDuringALongRunAnswersTheCancellationAndLeavesNoPartialFile) {
    Fixture f(300);
    auto child = f.start({"--no-poll"});
    child->send(request(1, "discover_devices"));
    ASSERT_TRUE(child->answer(1));
    child->send(f.transfer(2));
    // The driver cannot run more than a page of output ahead of this reader,
    // so the transfer is still under way when the cancellation arrives.
    ASSERT_TRUE(child->read_until([](const json& l) {
        return is_event(l, "transfer-progress") && l["payload"]["completed"] >= 1;
    }));
    child->send(request(3, "cancel_transfer"));
    auto cancelled = child->answer(2);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(*cancelled, (json{{"id", 2}, {"err", "device: operation cancelled"}}));

    const Destination partial = look_at(f.dest);
    EXPECT_GE(partial.copies.size(), 1u);
    EXPECT_LT(partial.copies.size(), 300u);
    EXPECT_TRUE(partial.leftovers.empty()) << partial.leftovers.front();
    expect_complete(partial, f);

    // Continuing copies the rest and nothing twice.
    child->send(f.transfer(4));
    auto rest = child->answer(4);
    ASSERT_TRUE(rest && rest->contains("ok")) << (rest ? rest->dump() : "");
    EXPECT_EQ((*rest)["ok"]["skipped"], partial.copies.size());
    EXPECT_EQ((*rest)["ok"]["completed"], 300 - partial.copies.size());
    child->close_input();
    EXPECT_EQ(child->wait(), 0);
    bool cancel_answered = false;
    for (const auto& l : child->seen())
        if (is_answer(l, 3)) cancel_answered = l == json{{"id", 3}, {"ok", nullptr}};
    EXPECT_TRUE(cancel_answered);
    const Destination all = look_at(f.dest);
    EXPECT_EQ(all.copies.size(), 300u);
    EXPECT_TRUE(all.leftovers.empty());
    expect_complete(all, f);
}

TEST(HeadlessTransfer,
     KillingTheDriverMidTransferAndStartingAgainCompletesTheSetWithoutDuplicates) {
    Fixture f(300);
    {
        auto child = f.start({"--no-poll"}, "killed");
        child->send(request(1, "discover_devices"));
        ASSERT_TRUE(child->answer(1));
        child->send(f.transfer(2));
        ASSERT_TRUE(child->read_until([](const json& l) {
            return is_event(l, "transfer-progress") && l["payload"]["completed"] >= 5;
        }));
        child->kill_now();
    }
    const Destination killed = look_at(f.dest);
    // The killed run's private temporary folder is still there.
    EXPECT_EQ(killed.leftovers.size(), 1u);
    EXPECT_GE(killed.copies.size(), 5u);
    EXPECT_LT(killed.copies.size(), 300u);
    expect_complete(killed, f);

    auto child = f.start({"--no-poll"}, "again");
    child->send(request(1, "discover_devices"));
    ASSERT_TRUE(child->answer(1));
    child->send(f.transfer(2));
    auto done = child->answer(2);
    ASSERT_TRUE(done && done->contains("ok")) << (done ? done->dump() : "");
    EXPECT_EQ((*done)["ok"]["failed"], json::array());
    EXPECT_EQ((*done)["ok"]["completed"].get<int>() + (*done)["ok"]["skipped"].get<int>(), 300);
    child->close_input();
    EXPECT_EQ(child->wait(), 0);

    const Destination all = look_at(f.dest);
    EXPECT_EQ(all.copies.size(), 300u);
    // The killed run's private temporary folder went with the next run.
    EXPECT_TRUE(all.leftovers.empty()) << all.leftovers.front();
    expect_complete(all, f);
}

// A limit of the user's that leaves no room for one more thread, as
// `prlimit` sets it on a running program.
struct UsersLimit {
    const char* name;
    const char* option;  // prlimit's
    int resource;
    // The soft limit that leaves no room, given the program's pid.
    std::function<std::string(const std::string& pid)> tight;
};

// The program's address space now, in bytes.
std::string address_space_of(const std::string& pid) {
    std::ifstream status("/proc/" + pid + "/status");
    std::string line;
    long kib = 0;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0) kib = std::stol(line.substr(7));
    return std::to_string(kib * 1024);
}

class HeadlessUnderAUsersLimit : public ::testing::TestWithParam<UsersLimit> {};

// The program as an ordinary user who meets a limit while it runs: a
// transfer answers that a thread could not start (the blocking job's own
// thread when none is idle, else the run's first thread), nothing of it is
// left in the destination, and once the limit is lifted the program, which
// served on, copies the card. The limit is lowered and lifted from outside,
// by the same user, as `prlimit` in another shell of theirs would.
TEST_P(HeadlessUnderAUsersLimit, IsAnErrorAnswerAndTheProgramServesOn) {
    const UsersLimit& limit = GetParam();
    if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
    const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    Fixture f(3);
    // Everything the program of that user reads or writes.
    for (const auto& e : fs::recursive_directory_iterator(f.dir.path()))
        ASSERT_EQ(::chown(e.path().c_str(), 65534, 65534), 0) << e.path();
    ASSERT_EQ(::chown(f.dir.path().c_str(), 65534, 65534), 0);
    std::vector<std::string> args = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                     KV_HEADLESS_BIN, "--no-poll",     "--volume",
                                     f.card.string()};
    HeadlessChild child("/usr/bin/setpriv", args, f.env(), f.dir / "driver.stderr");
    child.send(request(1, "discover_devices"));
    ASSERT_TRUE(child.answer(1));
    // The soft limit only: the hard one, inherited from this test, stays.
    rlimit held{};
    ASSERT_EQ(::getrlimit(limit.resource, &held), 0);
    const std::string pid = std::to_string(child.pid());
    const auto set_limit = [&](const std::string& soft) {
        return std::system(
            (as_nobody + "prlimit --pid " + pid + " --" + limit.option + "=" + soft + ":").c_str());
    };
    const std::string lifted =
        held.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(held.rlim_max);

    ASSERT_EQ(set_limit(limit.tight(pid)), 0);
    child.send(f.transfer(2));
    EXPECT_EQ(child.answer(2), (json{{"id", 2},
                                     {"err",
                                      "configuration: start_transfer join: could not start a "
                                      "thread: Resource temporarily unavailable"}}));

    // A preview leaves a blocking thread idle: the next transfer runs there,
    // and its run is what cannot start.
    ASSERT_EQ(set_limit(lifted), 0);
    child.send(f.preview(3));
    auto previewed = child.answer(3);
    ASSERT_TRUE(previewed && previewed->contains("ok")) << (previewed ? previewed->dump() : "");
    ASSERT_EQ(set_limit(limit.tight(pid)), 0);
    child.send(f.transfer(4));
    EXPECT_EQ(child.answer(4),
              (json{{"id", 4},
                    {"err",
                     "io: could not start a thread: Resource temporarily unavailable (os error "
                     "11)"}}));
    const Destination nothing = look_at(f.dest);
    EXPECT_TRUE(nothing.copies.empty());
    EXPECT_TRUE(nothing.leftovers.empty()) << nothing.leftovers.front();

    ASSERT_EQ(set_limit(lifted), 0);
    child.send(f.transfer(5));
    auto copied = child.answer(5);
    ASSERT_TRUE(copied && copied->contains("ok")) << (copied ? copied->dump() : "");
    EXPECT_EQ((*copied)["ok"]["completed"], 3);
    child.close_input();
    EXPECT_EQ(child.wait(), 0);
    const Destination all = look_at(f.dest);
    EXPECT_EQ(all.copies.size(), 3u);
    EXPECT_TRUE(all.leftovers.empty());
    expect_complete(all, f);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, HeadlessUnderAUsersLimit,
    ::testing::Values(
        // No process or thread more for this user.
        UsersLimit{"Processes", "nproc", RLIMIT_NPROC, [](const std::string&) { return "0"; }},
        // Room for small allocations, not for a thread's stack (2 MiB at
        // least whatever the stack limit).
        UsersLimit{"AddressSpace", "as", RLIMIT_AS,
                   [](const std::string& pid) {
                       return std::to_string(std::stoull(address_space_of(pid)) + (1u << 20));
                   }}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(SecondLaunchProcess, ProcessesWithDifferentDataFoldersDoNotHandOver) {
    Fixture f(1);
    auto first = f.start({"--no-poll"}, "first");
    first->send(request(1, "cancel_transfer"));
    ASSERT_TRUE(first->answer(1));  // the first instance is up

    const fs::path other = f.dir / "other-data";
    auto second = run_process(KV_HEADLESS_BIN, {"--no-poll"}, f.env(other),
                              request(7, "cancel_transfer").dump() + "\n");
    EXPECT_EQ(second.exit_status, 0) << second.err;
    // It ran as an instance of its own and answered.
    EXPECT_NE(second.out.find(R"({"id":7,"ok":null})"), std::string::npos) << second.out;

    first->close_input();
    EXPECT_EQ(first->wait(), 0);
    for (const auto& l : first->seen()) EXPECT_FALSE(l.contains("window")) << l.dump();
    EXPECT_EQ(count_of(f.log(), "second instance launched"), 0u);
}

// A data home on the tests' FUSE filesystem with the quirk `no-locks`: flock
// answers ENOLCK there (an NFS share whose server declines it, a FUSE driver
// that answers flock itself), while fcntl's locks are the kernel's, so the
// catalogue opens. Mounted for the object's life.
struct DataHomeWithoutFlock {
    TempDir work;
    fs::path under = work / "under";
    fs::path home = work / "share";
    fs::path data = home / "Kestrovan";
    std::unique_ptr<FuseDaemon> daemon;

    DataHomeWithoutFlock() {
        fs::create_directories(under);
        daemon = std::make_unique<FuseDaemon>(
            home, std::vector<std::string>{"quirks", home.string(), under.string(), "no-locks"});
    }
    bool mounted() const { return daemon->mounted(); }
    std::string log() const {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(data / "logs", ec))
            if (e.path().filename().string().rfind("kestrovan.log.", 0) == 0)
                return read_file(e.path());
        return {};
    }
};

TEST(SecondLaunchProcess, OnADataFolderWhoseFilesystemRefusesFlockAStartServesAndCopiesACard) {
    KV_NEED_FUSE();
    Fixture f(12);
    DataHomeWithoutFlock share;
    ASSERT_TRUE(share.mounted());
    HeadlessChild child(KV_HEADLESS_BIN, {"--no-poll", "--volume", f.card.string()},
                        f.env(share.home), f.dir / "driver.stderr");
    child.send(request(1, "discover_devices"));
    auto listed = child.answer(1);
    ASSERT_TRUE(listed) << "the start did not serve: " << read_file(f.dir / "driver.stderr");
    ASSERT_TRUE(listed->contains("ok")) << listed->dump();
    ASSERT_EQ((*listed)["ok"].size(), 1u);
    EXPECT_EQ((*listed)["ok"][0]["id"], f.id);

    child.send(f.transfer(2));
    auto done = child.answer(2);
    ASSERT_TRUE(done && done->contains("ok")) << (done ? done->dump() : "");
    EXPECT_EQ((*done)["ok"]["completed"], 12);
    EXPECT_EQ((*done)["ok"]["failed"], json::array());
    child.close_input();
    EXPECT_EQ(child.wait(), 0);

    const Destination copied = look_at(f.dest);
    EXPECT_EQ(copied.copies.size(), 12u);
    EXPECT_TRUE(copied.leftovers.empty());
    expect_complete(copied, f);
    // The catalogue on that filesystem holds what was copied.
    EXPECT_TRUE(fs::is_regular_file(share.data / "kestrovan.db"));
    const std::string log = share.log();
    EXPECT_NE(log.find("database opened"), std::string::npos) << log;
    EXPECT_EQ(log.find("single-instance"), std::string::npos) << log;
}

// Three starts at the same moment on such a data folder: one serves, and the
// other two hand their launch to it and end, having served nothing.
TEST(SecondLaunchProcess,
     OnADataFolderWhoseFilesystemRefusesFlockThreeStartsAtOnceMakeOneInstance) {
    KV_NEED_FUSE();
    Fixture f(0);
    DataHomeWithoutFlock share;
    ASSERT_TRUE(share.mounted());
    std::vector<std::unique_ptr<HeadlessChild>> starts;
    for (int n = 0; n < 3; ++n)
        starts.push_back(std::make_unique<HeadlessChild>(
            KV_HEADLESS_BIN, std::vector<std::string>{"--no-poll"}, f.env(share.home),
            f.dir / ("start-" + std::to_string(n) + ".stderr")));
    for (auto& s : starts) s->send(request(1, "cancel_transfer"));

    // Those that hand over end by themselves; the instance serves until its
    // input ends. The bound is against a hang.
    std::map<std::size_t, int> ended;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ended.size() < 2 && std::chrono::steady_clock::now() < give_up)
        for (std::size_t i = 0; i < starts.size(); ++i)
            if (!ended.count(i))
                if (auto st = starts[i]->wait_within(std::chrono::milliseconds(20))) ended[i] = *st;
    ASSERT_EQ(ended.size(), 2u) << "starts that ended by themselves; the first said: "
                                << read_file(f.dir / "start-0.stderr");
    for (const auto& [i, status] : ended) {
        SCOPED_TRACE(i);
        EXPECT_EQ(status, 0) << read_file(f.dir / ("start-" + std::to_string(i) + ".stderr"));
        EXPECT_TRUE(starts[i]->seen().empty()) << "a second instance answered";
    }
    std::size_t instance = 0;
    while (ended.count(instance)) ++instance;
    starts[instance]->close_input();
    EXPECT_EQ(starts[instance]->wait(), 0);
    std::size_t answers = 0, launches = 0;
    for (const auto& l : starts[instance]->seen()) {
        answers += is_answer(l, 1) ? 1 : 0;
        launches += l.value("window", "") == "focus:main" ? 1 : 0;
    }
    EXPECT_EQ(answers, 1u);
    EXPECT_EQ(launches, 2u) << "the running instance was not handed both launches";
    EXPECT_EQ(count_of(share.log(), "second instance launched; focusing main window"), 2u);
}

}  // namespace
}  // namespace kv::test
