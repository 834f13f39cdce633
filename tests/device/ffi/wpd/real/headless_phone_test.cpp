// The whole back-end in its own process (`kestrovan-headless`) with the real
// libmtp against the emulated phone: the page's commands, as the page sends
// them, from discovery to finished transfers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <thread>
#include <nlohmann/json.hpp>

#include "emulated_phone.h"
#include "lib/headless_child.h"
#include "lib/held_video.h"

namespace kv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json request(int id, const std::string& cmd, json args = json::object()) {
    return json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
}

struct Headless {
    EmulatedPhone phone;
    fs::path dest = phone.dir / "Photos";
    fs::path run = phone.dir / "run";
    std::map<std::string, std::string> files;  // file name -> content

    explicit Headless(int photos, std::size_t size = 40'000) {
        emulator_config_path();
        for (int i = 0; i < photos; ++i) {
            char name[40];
            std::snprintf(name, sizeof name, "IMG_20240115_%06d.jpg", i);
            std::string content(size + static_cast<std::size_t>(i), static_cast<char>('a' + i % 26));
            content.replace(0, std::min(content.size(), std::string(name).size()), name);
            phone.add(phone.phone, std::string("DCIM/Camera/") + name, content);
            files[name] = content;
        }
        phone.with_sd = false;
        fs::create_directories(run);
        ::chmod(run.c_str(), 0700);
    }

    std::unique_ptr<HeadlessChild> start() const {
        const std::map<std::string, std::string> env = {
            {"XDG_DATA_HOME", phone.dir.path().string()},
            {"XDG_RUNTIME_DIR", run.string()},
            {"HOME", phone.dir.path().string()},
            {"NO_COLOR", "1"},
            {"PATH", "/usr/bin:/bin"},
            {"TZ", "UTC"},
            {"LD_LIBRARY_PATH", KV_MTP_EMULATOR_DIR},
            {"KV_MTP_EMULATOR", emulator_config_path().string()}};
        return std::make_unique<HeadlessChild>(KV_HEADLESS_BIN, std::vector<std::string>{"--no-poll"}, env,
                                               phone.dir / "driver.stderr");
    }

    json transfer(int id) const {
        fs::create_directories(dest);  // a transfer never makes its destination root
        return request(id, "start_transfer",
                       {{"args",
                         {{"udid", phone.mtp_id()}, {"destinationRoot", dest.string()}, {"destinationStyle", "flat"}}}});
    }

    // Finished copies by name; anything else under the destination.
    std::pair<std::map<std::string, std::string>, std::vector<std::string>> placed() const {
        std::map<std::string, std::string> copies;
        std::vector<std::string> leftovers;
        if (!fs::exists(dest)) return {copies, leftovers};
        for (const auto& e : fs::recursive_directory_iterator(dest)) {
            if (!e.is_regular_file()) continue;
            const std::string name = e.path().filename().string();
            if (files.count(name))
                copies[name] = read_file(e.path());
            else
                leftovers.push_back(name);
        }
        return {copies, leftovers};
    }
    void expect_complete(const std::map<std::string, std::string>& copies) const {
        for (const auto& [name, content] : copies) EXPECT_TRUE(content == files.at(name)) << name;
    }
    // The finished copies, once checked: `count` of them, each whole, and
    // nothing else left under the destination.
    std::map<std::string, std::string> expect_placed(std::size_t count) const {
        auto [copies, leftovers] = placed();
        EXPECT_EQ(copies.size(), count);
        EXPECT_TRUE(leftovers.empty()) << leftovers.front();
        expect_complete(copies);
        return copies;
    }
};

class HeadlessPhone : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(fs::path(KV_MTP_EMULATOR_DIR) / "libusb-1.0.so.0"));
    }
};

TEST_F(HeadlessPhone, ThePhoneIsDiscoveredScannedAndCopiedOnceAndARerunCopiesNothing) {
    Headless h(12);
    h.phone.apply();
    auto child = h.start();
    child->send(request(1, "discover_devices"));
    auto devices = child->answer(1);
    ASSERT_TRUE(devices && devices->contains("ok")) << (devices ? devices->dump() : "");
    json phone;
    for (const auto& d : (*devices)["ok"])
        if (d["id"] == h.phone.mtp_id()) phone = d;
    ASSERT_FALSE(phone.is_null()) << devices->dump();
    EXPECT_EQ(phone["name"], "Pixel 7");
    EXPECT_EQ(phone["source"], "mtp");
    EXPECT_FALSE(contains(h.phone.trace(), "claim pixel")) << "the listing opened the phone";

    child->send(request(2, "scan_device", {{"udid", h.phone.mtp_id()}}));
    auto scan = child->answer(2);
    ASSERT_TRUE(scan && scan->contains("ok")) << (scan ? scan->dump() : "");

    child->send(h.transfer(3));
    auto first = child->answer(3);
    ASSERT_TRUE(first && first->contains("ok")) << (first ? first->dump() : "");
    EXPECT_EQ((*first)["ok"]["completed"], 12);
    EXPECT_EQ((*first)["ok"]["failed"], json::array());
    h.expect_placed(12);

    h.phone.clear_trace();
    child->send(h.transfer(4));
    auto second = child->answer(4);
    ASSERT_TRUE(second && second->contains("ok")) << (second ? second->dump() : "");
    EXPECT_EQ((*second)["ok"]["completed"], 0);
    EXPECT_EQ((*second)["ok"]["skipped"], 12);
    EXPECT_FALSE(contains(h.phone.trace(), "read ")) << "a re-run read files again";
    child->close_input();
    EXPECT_EQ(child->wait(), 0);
    // libmtp names the phone on standard output at every detect: that goes
    // to standard error, and the protocol's lines stay JSON.
    for (const auto& line : child->seen()) EXPECT_FALSE(line.is_discarded());
    EXPECT_TRUE(contains(read_file(h.phone.dir / "driver.stderr"), "Device 0 (VID=18d1 and PID=4ee1)"));
}

TEST_F(HeadlessPhone, AFileChangedDuringItsCopyIsNotPublished) {
    Headless h(3, 1'500'000);  // two reads per file: the change lands between them
    h.phone.faults = {"change_on_read DCIM/Camera/IMG_20240115_000001.jpg"};
    h.phone.apply();
    auto child = h.start();
    child->send(request(1, "discover_devices"));
    ASSERT_TRUE(child->answer(1));
    child->send(h.transfer(2));
    auto run = child->answer(2);
    ASSERT_TRUE(run && run->contains("ok")) << (run ? run->dump() : "");
    EXPECT_EQ((*run)["ok"]["completed"], 2);
    ASSERT_EQ((*run)["ok"]["failed"].size(), 1u) << run->dump();
    EXPECT_EQ((*run)["ok"]["failed"][0]["filename"], "IMG_20240115_000001.jpg");
    auto [copies, leftovers] = h.placed();
    EXPECT_EQ(copies.count("IMG_20240115_000001.jpg"), 0u);
    EXPECT_TRUE(leftovers.empty());
    h.expect_complete(copies);
    child->close_input();
    EXPECT_EQ(child->wait(), 0);
}

// The SD card's root listing is refused on every attempt: the answer names
// the card among the failed items instead of a success that never saw its
// photos, and the next run copies exactly them.
TEST_F(HeadlessPhone, ACardThePhoneWillNotListIsNamedInTheFailedListAndCopiedNextTime) {
    Headless h(10);
    h.phone.with_sd = true;
    for (int i = 0; i < 3; ++i) {
        const std::string name = "IMG_SD_" + std::to_string(i) + ".jpg";
        const std::string content(30'000 + static_cast<std::size_t>(i), static_cast<char>('K' + i));
        h.phone.add(h.phone.sd, "DCIM/Camera/" + name, content);
        h.files[name] = content;
    }
    h.phone.faults = {"fail_listing 4 " + h.phone.sd.string()};
    h.phone.apply();
    auto child = h.start();
    child->send(request(1, "discover_devices"));
    ASSERT_TRUE(child->answer(1));
    child->send(h.transfer(2));
    auto run = child->answer(2);
    ASSERT_TRUE(run && run->contains("ok")) << (run ? run->dump() : "");
    EXPECT_EQ((*run)["ok"]["completed"], 10);
    ASSERT_EQ((*run)["ok"]["failed"].size(), 1u) << run->dump();
    EXPECT_EQ((*run)["ok"]["failed"][0]["filename"], "SD card");
    EXPECT_TRUE(contains((*run)["ok"]["failed"][0]["error"].get<std::string>(), "could not be listed in full"))
        << run->dump();
    const auto copies = h.expect_placed(10);
    EXPECT_EQ(copies.count("IMG_SD_0.jpg"), 0u);

    h.phone.faults.clear();
    h.phone.apply();
    child->send(h.transfer(3));
    auto rest = child->answer(3);
    ASSERT_TRUE(rest && rest->contains("ok")) << (rest ? rest->dump() : "");
    EXPECT_EQ((*rest)["ok"]["completed"], 3);
    EXPECT_EQ((*rest)["ok"]["failed"], json::array());
    child->send(h.transfer(4));
    auto none = child->answer(4);
    ASSERT_TRUE(none && none->contains("ok")) << (none ? none->dump() : "");
    EXPECT_EQ((*none)["ok"]["completed"], 0);
    EXPECT_EQ((*none)["ok"]["skipped"], 13);
    h.expect_placed(13);
    child->close_input();
    EXPECT_EQ(child->wait(), 0);
}

TEST_F(HeadlessPhone, UnpluggedMidTransferTheAnswerIsDeviceUnavailableAndTheRestIsCopiedNextTime) {
    Headless h(8, 1'500'000);
    // Each file takes about 95 bulk transfers, the third one's from the
    // 310th on: unplugged in the middle of the third file.
    h.phone.faults = {"unplug_after_transfers 350"};
    h.phone.apply();
    auto child = h.start();
    child->send(request(1, "discover_devices"));
    ASSERT_TRUE(child->answer(1));
    child->send(h.transfer(2));
    auto run = child->answer(2);
    ASSERT_TRUE(run && run->contains("err")) << (run ? run->dump() : "");
    const std::string err = (*run)["err"];
    EXPECT_EQ(err.rfind("device: device disconnected: MTP access lost: ", 0), 0u) << err;
    h.expect_placed(2);

    // Plugged in again.
    h.phone.faults.clear();
    h.phone.apply();
    child->send(request(3, "discover_devices"));
    ASSERT_TRUE(child->answer(3));
    child->send(h.transfer(4));
    auto rest = child->answer(4);
    ASSERT_TRUE(rest && rest->contains("ok")) << (rest ? rest->dump() : "");
    EXPECT_EQ((*rest)["ok"]["completed"], 6);
    EXPECT_EQ((*rest)["ok"]["skipped"], 2);
    h.expect_placed(8);
    child->close_input();
    EXPECT_EQ(child->wait(), 0);
}

TEST_F(HeadlessPhone, APhoneAnotherProgramHoldsAnswersTheBusyText) {
    Headless h(2);
    const auto sys = h.phone.dir / "sys" / "1-4";
    fs::create_directories(sys / "1-4:1.0");
    fs::create_symlink("../../../../bus/usb/drivers/usbfs", sys / "1-4:1.0" / "driver");
    h.phone.faults = {"busy"};
    h.phone.extra = "syspath " + sys.string() + "\n";
    h.phone.apply();
    auto child = h.start();
    child->send(request(1, "discover_devices"));
    auto devices = child->answer(1);
    ASSERT_TRUE(devices && devices->contains("ok"));
    child->send(h.transfer(2));
    auto run = child->answer(2);
    ASSERT_TRUE(run && run->contains("err")) << (run ? run->dump() : "");
    EXPECT_TRUE(contains((*run)["err"].get<std::string>(),
                         "device busy (held by another program such as the file manager)"))
        << run->dump();
    child->send(request(3, "scan_device", {{"udid", h.phone.mtp_id()}}));
    auto scan = child->answer(3);
    ASSERT_TRUE(scan && scan->contains("err")) << (scan ? scan->dump() : "");
    EXPECT_EQ((*scan)["err"], "device disconnected: MTP device " + h.phone.id() +
                                  " unavailable: device busy (held by another program such as the file manager)");
    EXPECT_TRUE(h.placed().first.empty());
    child->close_input();
    EXPECT_EQ(child->wait(), 0);
}

TEST_F(HeadlessPhone, ACancelledTransferAnswersTheCancellationAndLeavesNoPartialFile) {
    Headless h(40, 300'000);
    h.phone.faults = {"delay_ms 3"};  // slow enough to be cancelled mid-way
    h.phone.apply();
    auto child = h.start();
    child->send(request(1, "discover_devices"));
    ASSERT_TRUE(child->answer(1));
    child->send(h.transfer(2));
    ASSERT_TRUE(child->read_until([](const json& l) {
        return is_event(l, "transfer-progress") && l["payload"]["completed"] >= 1;
    }));
    child->send(request(3, "cancel_transfer"));
    auto cancelled = child->answer(2);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(*cancelled, (json{{"id", 2}, {"err", "device: operation cancelled"}}));
    auto [copies, leftovers] = h.placed();
    EXPECT_GE(copies.size(), 1u);
    EXPECT_LT(copies.size(), 40u);
    EXPECT_TRUE(leftovers.empty()) << leftovers.front();
    h.expect_complete(copies);
    // The phone was let go: a new transfer copies the rest.
    h.phone.faults.clear();
    h.phone.apply();
    child->send(h.transfer(4));
    auto rest = child->answer(4);
    ASSERT_TRUE(rest && rest->contains("ok")) << (rest ? rest->dump() : "");
    EXPECT_EQ((*rest)["ok"]["skipped"], copies.size());
    EXPECT_EQ((*rest)["ok"]["completed"], 40 - copies.size());
    child->close_input();
    EXPECT_EQ(child->wait(), 0);
}

// Six photos, a long video that the phone sends as slowly as the test wants
// (while `flag` exists), three more photos, as a Pixel names them (photos
// and videos by the time they were taken, so the video sits between them).
// The phone is described but not yet applied.
HeldVideoSource a_phone_with_a_long_video(Headless& h) {
    HeldVideoSource s;
    s.flag = h.phone.dir / "hold-the-video";
    s.data_home = h.phone.dir.path();
    s.dest = h.dest;
    s.transfer = [&h](int request) { return h.transfer(request); };
    int minute = 1;
    const auto add = [&](const char* ext, std::size_t size) {
        char name[40];
        std::snprintf(name, sizeof name, "PXL_20240115_09%02d00000.%s", minute, ext);
        std::string content(size, static_cast<char>('a' + minute));
        content.replace(0, std::string(name).size(), name);
        h.phone.add(h.phone.phone, std::string("DCIM/Camera/") + name, content,
                    1705309200 + 60 * minute);
        h.files[name] = s.contents[name] = content;
        ++minute;
        return std::string(name);
    };
    for (int i = 0; i < 6; ++i) s.before.push_back(add("jpg", 30'000 + 2'000 * i));
    // Held from its first transfer on: some 250 of them.
    s.video = add("mp4", std::size_t{4} << 20);
    for (int i = 0; i < 3; ++i) s.after.push_back(add("jpg", 35'000 + 1'000 * i));
    write_file(s.flag, "");
    h.phone.faults = {"hold_read " + s.flag.string() + " DCIM/Camera/" + s.video};
    s.video_held = [&h, video = s.video] {
        return contains(h.phone.trace(), "held DCIM/Camera/" + video);
    };
    return s;
}

// Whether a part file (a download being written) is anywhere below `dest`,
// the run's private folder included.
bool a_part_file_under(const fs::path& dest) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dest, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->path().filename().string().ends_with(".part")) return true;
    return false;
}

// A phone that sends slowly (an old one, a long video over a poor cable)
// while the user cancels: the run must end while the phone is still
// sending, not once a whole copy buffer has come, which at this phone's
// pace (16 KiB a second) would be more than a minute. The photos before the
// video stay placed and recorded, nothing of the video is left behind, and
// the phone is let go in a state where the next transfer copies the rest.
TEST_F(HeadlessPhone, ACancelDuringASlowReadIsAnsweredWhileThePhoneIsStillSending) {
    Headless h(0);
    const HeldVideoSource s = a_phone_with_a_long_video(h);
    h.phone.apply();
    auto child = h.start();
    child->send(request(1, "discover_devices"));
    ASSERT_TRUE(child->answer(1));
    std::size_t start = 0;
    begin_held_video_transfer(*child, s, start);
    if (HasFatalFailure()) return;
    // The phone's first transfer of the video is held too, while libmtp
    // opens the read; the cancel is meant for the copy that follows, once
    // the program writes the video's part file.
    const auto give_up = std::chrono::steady_clock::now() + s.patience;
    bool copying = false;
    std::optional<json> ended;
    while (!(copying = a_part_file_under(s.dest)) && !ended &&
           std::chrono::steady_clock::now() < give_up) {
        const auto line = child->next_line(std::chrono::milliseconds(50));
        if (!line)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        else if (is_answer(*line, 2))
            ended = line;
    }
    ASSERT_FALSE(ended) << "the transfer ended while the video was held: " << ended->dump();
    ASSERT_TRUE(copying) << "within " << s.patience.count()
                         << " s the program never began to copy the held video";

    child->send(request(3, "cancel_transfer"));
    // Far longer than a cancel needs on a loaded machine, far shorter than
    // the held read: only a cancel that waits for the phone reaches it.
    constexpr auto kPatience = std::chrono::seconds(15);
    const auto cancelled = child->answer(2, kPatience);
    const std::string trace = h.phone.trace();
    // Released only now, either way, so that a run still waiting on the
    // phone ends.
    fs::remove(s.flag);
    ASSERT_TRUE(cancelled) << "within " << kPatience.count()
                           << " s of the cancel, with the phone still sending the video, the "
                              "transfer did not answer";
    EXPECT_EQ(*cancelled, (json{{"id", 2}, {"err", "device: operation cancelled"}}));
    const auto cancel_answer = held_video::answer_since(*child, start, 3);
    EXPECT_EQ(cancel_answer, (json{{"id", 3}, {"ok", nullptr}}));
    // The read was given up on the phone too, not waited out: libmtp's
    // cancel dropped what it had still to send.
    EXPECT_TRUE(contains(trace, "unsent DCIM/Camera/" + s.video + " bytes=")) << trace;
    held_video::expect_placed_and_recorded(s, s.before);
    EXPECT_EQ(held_video::leftovers_in(s.dest), std::vector<std::string>{});

    held_video::expect_the_rest_copied_next(*child, s);
    child->close_input();
    EXPECT_EQ(child->wait(), 0);
}

class APhoneWithALongVideo : public HeadlessPhone,
                             public ::testing::WithParamInterface<HeldVideoEnding> {};

// While libmtp reads the long video, the six photos before it are already
// under their names, recorded and reported. Then either the phone goes on
// and the run copies all ten, or the user cancels and the next transfer
// copies the video and the three after it.
TEST_P(APhoneWithALongVideo, ThePhotosBeforeItArePlacedRecordedAndReportedWhileItIsRead) {
    Headless h(0);
    const HeldVideoSource s = a_phone_with_a_long_video(h);
    h.phone.apply();

    auto child = h.start();
    child->send(request(1, "discover_devices"));
    ASSERT_TRUE(child->answer(1));
    transfer_with_held_video(*child, s, GetParam());
    child->close_input();
    EXPECT_EQ(child->wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Endings, APhoneWithALongVideo,
                         ::testing::Values(HeldVideoEnding::Released, HeldVideoEnding::Cancelled),
                         [](const auto& p) { return std::string(held_video_ending_name(p.param)); });

}  // namespace
}  // namespace kv::test
