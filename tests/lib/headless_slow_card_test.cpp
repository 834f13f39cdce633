// A card whose long video comes slowly, through the whole back-end in its own
// process: `kestrovan-headless --volume` takes the mount point of the tests'
// FUSE filesystem (its "slow" mode) as the card, so the walk reads the
// video through the kernel as it reads a slow card's, while the test holds
// it for as long as it needs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "device/ffi/storage/e2e/fuse_daemon.h"
#include "lib/headless_child.h"
#include "lib/held_video.h"
#include "platform/volumes/folder_volume_source.h"
#include "support/support.h"

namespace kv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Photo and video names of one camera (a Lumix counts both in one series),
// so the video sits between photos in the card's order.
std::string lumix_name(int n, const char* ext) {
    char name[32];
    std::snprintf(name, sizeof name, "P10%05d.%s", n, ext);
    return name;
}

// Bytes that differ from one file to the next, so no copy passes for
// another.
std::string content_of(const std::string& name, std::size_t size) {
    std::uint32_t seed = 0x9E3779B9u;
    for (char c : name) seed = seed * 31 + static_cast<unsigned char>(c);
    return test::pattern_bytes(size, seed);
}

struct SlowCard {
    TempDir dir;
    fs::path under = dir / "under";  // the card's files
    fs::path card = dir / "card";    // the mount point: the card the program reads
    fs::path run = dir / "run";
    fs::path log = dir / "fuse.log";  // what the daemon was asked, with each held read
    HeldVideoSource source;
    std::unique_ptr<FuseDaemon> daemon;

    SlowCard() {
        source.flag = dir / "hold-the-video";
        source.data_home = dir.path();
        source.dest = dir / "Photos";
        const fs::path folder = under / "DCIM" / "100_PANA";
        int n = 1;
        const auto add = [&](const std::string& name, std::size_t size) {
            const std::string bytes = content_of(name, size);
            write_file(folder / name, bytes);
            // Taken one after the other, a minute apart.
            const timeval times[2] = {{1705314600 + 60 * n, 0}, {1705314600 + 60 * n, 0}};
            ::utimes((folder / name).c_str(), times);
            source.contents[name] = bytes;
            ++n;
        };
        for (int i = 0; i < 6; ++i) {
            source.before.push_back(lumix_name(n, "JPG"));
            add(source.before.back(), 20'000 + 3'000 * static_cast<std::size_t>(i));
        }
        // Larger than what the walk copies ahead of the files it hands over.
        source.video = lumix_name(n, "MP4");
        add(source.video, std::size_t{12} << 20);
        for (int i = 0; i < 3; ++i) {
            source.after.push_back(lumix_name(n, "JPG"));
            add(source.after.back(), 25'000 + 1'000 * static_cast<std::size_t>(i));
        }
        write_file(source.flag, "");
        fs::create_directories(source.dest);  // the folder the user chose
        fs::create_directories(run);
        ::chmod(run.c_str(), 0700);
        daemon = std::make_unique<FuseDaemon>(
            card, std::vector<std::string>{"slow", card.string(), under.string(), log.string(),
                                           source.video, source.flag.string()});
        source.video_held = [this] {
            return fs::exists(log) &&
                   read_file(log).find("held /DCIM/100_PANA/" + source.video) != std::string::npos;
        };
        const std::string id = "vol:" + folder_volume(card).id;
        source.transfer = [this, id](int request) {
            return json{{"id", request},
                        {"cmd", "start_transfer"},
                        {"args",
                         {{"args",
                           {{"udid", id},
                            {"destinationRoot", source.dest.string()},
                            {"destinationStyle", "flat"}}}}}};
        };
    }
    ~SlowCard() {
        // Whatever happened, the daemon answers at full speed before it is
        // unmounted.
        std::error_code ec;
        fs::remove(source.flag, ec);
    }

    std::unique_ptr<HeadlessChild> start() const {
        const std::map<std::string, std::string> env = {{"XDG_DATA_HOME", dir.path().string()},
                                                        {"XDG_RUNTIME_DIR", run.string()},
                                                        {"HOME", dir.path().string()},
                                                        {"NO_COLOR", "1"},
                                                        {"PATH", "/usr/bin:/bin"}};
        return std::make_unique<HeadlessChild>(
            KV_HEADLESS_BIN, std::vector<std::string>{"--no-poll", "--volume", card.string()},
            env, dir / "driver.stderr");
    }
};

class ACardWithALongVideo : public ::testing::TestWithParam<HeldVideoEnding> {};

// Six photos, a long video whose read the card holds, three more photos:
// while the video is read, the six are already under their names, recorded
// and reported. Then either the card goes on and the run copies all ten, or
// the user cancels and the next transfer copies the video and the three
// after it, and nothing twice.
TEST_P(ACardWithALongVideo, ThePhotosBeforeItArePlacedRecordedAndReportedWhileItIsRead) {
    KV_NEED_FUSE();
    SlowCard c;
    ASSERT_TRUE(c.daemon->mounted());
    auto child = c.start();
    child->send(json{{"id", 1}, {"cmd", "discover_devices"}, {"args", json::object()}});
    const auto devices = child->answer(1);
    ASSERT_TRUE(devices && devices->contains("ok") && (*devices)["ok"].size() == 1)
        << (devices ? devices->dump() : "no answer");
    transfer_with_held_video(*child, c.source, GetParam());
    child->close_input();
    EXPECT_EQ(child->wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Endings, ACardWithALongVideo,
                         ::testing::Values(HeldVideoEnding::Released, HeldVideoEnding::Cancelled),
                         [](const auto& p) { return std::string(held_video_ending_name(p.param)); });

}  // namespace
}  // namespace kv::test
