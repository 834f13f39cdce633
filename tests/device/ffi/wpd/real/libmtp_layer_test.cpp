// The libmtp layer on its own against the emulated phone: how it reads
// objects depending on what the phone offers.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <libudev.h>

#include <chrono>
#include <fstream>
#include <future>

#include "emulated_phone.h"
#include "platform/mtp/libmtp/libmtp_devices.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::contains;
using test::EmulatedPhone;

// The object id of `path` ("DCIM/Camera/x.jpg") on the first storage.
std::string find(mtp::Device& device, const std::string& path) {
    auto storages = device.enum_children("DEVICE");
    if (!storages) return {};
    auto first = (*storages)->next(10);
    if (!first || first->empty() || !(*first)[0]) return {};
    std::string parent = *(*first)[0];
    std::string rest = path;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string part = rest.substr(0, slash);
        rest = slash == std::string::npos ? "" : rest.substr(slash + 1);
        auto children = device.enum_children(parent);
        if (!children) return {};
        auto ids = (*children)->next(1000);
        if (!ids) return {};
        std::string found;
        for (const auto& id : *ids)
            if (id)
                if (auto v = device.get_values(*id); v && v->name == part) found = *id;
        if (found.empty()) return {};
        parent = found;
    }
    return parent;
}

struct Read {
    std::uint64_t bytes = 0;
    std::string text;  // only what `keep` asks for
};

Read read_all(mtp::ByteStream& stream, std::uint64_t keep_from = 0, std::size_t keep = ~std::size_t{0}) {
    Read r;
    std::vector<std::byte> buffer(1024 * 1024);
    for (;;) {
        auto n = stream.read(buffer);
        EXPECT_TRUE(n) << (n ? "" : n.error().description);
        if (!n || *n == 0) break;
        for (std::size_t i = 0; i < *n; ++i) {
            const std::uint64_t at = r.bytes + i;
            if (at >= keep_from && r.text.size() < keep) r.text.push_back(static_cast<char>(buffer[i]));
        }
        r.bytes += *n;
    }
    return r;
}

class LibmtpLayer : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(test::emulator_loaded())
            << "run with LD_LIBRARY_PATH set to the emulator's folder (<build>/mtp-emulator)";
        test::emulator_config_path();
    }
};

TEST_F(LibmtpLayer, AFileOver4GiBIsReadWholePastThe4GiBMark) {
    EmulatedPhone phone;
    const auto big = phone.phone / "DCIM" / "Camera" / "VID_big.mp4";
    fs::create_directories(big.parent_path());
    constexpr std::uint64_t kSize = 4'400'000'000ull, kMark = 4'300'000'000ull;
    {
        std::ofstream out(big, std::ios::binary);
        out << "head";
        out.seekp(static_cast<std::streamoff>(kMark));
        out << "past four gigabytes";
    }
    fs::resize_file(big, kSize);
    phone.apply();
    auto platform = mtp::make_libmtp_portable_devices();
    auto device = platform->open(phone.id(), "Kestrovan");
    ASSERT_TRUE(device) << device.error().description;
    const std::string id = find(**device, "DCIM/Camera/VID_big.mp4");
    ASSERT_FALSE(id.empty());
    auto stream = (*device)->open_stream(id);
    ASSERT_TRUE(stream) << stream.error().description;
    ASSERT_TRUE(stream->stream);
    const Read r = read_all(*stream->stream, kMark, 19);
    EXPECT_EQ(r.bytes, kSize);
    EXPECT_EQ(r.text, "past four gigabytes");
    // One whole-object read, streamed as it comes: no partial read past
    // 4 GiB is needed.
    const std::string trace = phone.trace();
    EXPECT_TRUE(contains(trace, "read DCIM/Camera/VID_big.mp4 offset=0 bytes=4400000000")) << "not read whole";
    EXPECT_FALSE(contains(trace, "bytes=1048576")) << "read in parts";
}

TEST_F(LibmtpLayer, APhoneWithoutPartialReadsIsReadWholeAndByteIdentical) {
    EmulatedPhone phone;
    std::string content(3'000'000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 1000);
    phone.add(phone.phone, "DCIM/Camera/IMG_1.jpg", content);
    phone.extra = "no_partial\n";
    phone.apply();
    auto platform = mtp::make_libmtp_portable_devices();
    auto device = platform->open(phone.id(), "Kestrovan");
    ASSERT_TRUE(device) << device.error().description;
    const std::string id = find(**device, "DCIM/Camera/IMG_1.jpg");
    ASSERT_FALSE(id.empty());
    auto stream = (*device)->open_stream(id);
    ASSERT_TRUE(stream) << stream.error().description;
    const Read r = read_all(*stream->stream);
    EXPECT_EQ(r.bytes, content.size());
    EXPECT_TRUE(r.text == content);
    EXPECT_TRUE(contains(phone.trace(), "op pixel 0x1009"));
}

// A phone that lists a file at 0 bytes may simply not know its size: the file
// is read whole, as the phone sends it, never taken for empty.
TEST_F(LibmtpLayer, AFileListedAtZeroBytesIsReadWholeAsThePhoneSendsIt) {
    EmulatedPhone phone;
    std::string content(1'500'000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + i / 700);
    phone.add(phone.phone, "DCIM/Camera/IMG_1.jpg", content);
    phone.add(phone.phone, "DCIM/Camera/IMG_empty.jpg", "");
    phone.faults = {"listed_size 0 DCIM/Camera/IMG_1.jpg"};
    phone.apply();
    auto platform = mtp::make_libmtp_portable_devices();
    auto device = platform->open(phone.id(), "Kestrovan");
    ASSERT_TRUE(device) << device.error().description;
    for (const auto& [path, want] : {std::pair<std::string, std::string>{"DCIM/Camera/IMG_1.jpg", content},
                                     {"DCIM/Camera/IMG_empty.jpg", ""}}) {
        SCOPED_TRACE(path);
        const std::string id = find(**device, path);
        ASSERT_FALSE(id.empty());
        auto listed = (*device)->get_values(id);
        ASSERT_TRUE(listed && listed->size);
        EXPECT_EQ(*listed->size, 0u);
        auto stream = (*device)->open_stream(id);
        ASSERT_TRUE(stream) << stream.error().description;
        const Read r = read_all(*stream->stream);
        EXPECT_EQ(r.bytes, want.size());
        EXPECT_TRUE(r.text == want);
    }
}

// A phone that sends slowly (16 KiB a second while the flag exists): a read
// gives what came within a short while instead of waiting for a whole
// buffer, which would take over a minute and keep its caller from stopping
// meanwhile; a while in which nothing came is neither the end nor a
// failure; and once the phone goes on at full speed the content comes
// whole and in order.
TEST_F(LibmtpLayer, AReadFromAPhoneSendingSlowlyGivesWhatCameWithoutWaitingForAWholeBuffer) {
    EmulatedPhone phone;
    std::string content(3'000'000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 11 + i / 900);
    phone.add(phone.phone, "DCIM/Camera/VID_slow.mp4", content);
    const fs::path flag = phone.dir / "hold";
    test::write_file(flag, "");
    phone.faults = {"hold_read " + flag.string() + " DCIM/Camera/VID_slow.mp4"};
    phone.apply();
    auto platform = mtp::make_libmtp_portable_devices();
    auto device = platform->open(phone.id(), "Kestrovan");
    ASSERT_TRUE(device) << device.error().description;
    const std::string id = find(**device, "DCIM/Camera/VID_slow.mp4");
    ASSERT_FALSE(id.empty());
    auto stream = (*device)->open_stream(id);
    ASSERT_TRUE(stream) << stream.error().description;
    ASSERT_TRUE(stream->stream);

    std::string got;
    std::vector<std::byte> buffer(1024 * 1024);
    // Enough reads to span held transfers and the waits between them.
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        auto pending = std::async(std::launch::async, [&] { return stream->stream->read(buffer); });
        // Far longer than a read needs, far shorter than a whole buffer at
        // the phone's pace.
        if (pending.wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
            fs::remove(flag);  // lets the read finish, so the test can end
            pending.wait();
            FAIL() << "after 15 s the read of a phone sending 16 KiB a second was still "
                      "waiting for a whole buffer of "
                   << buffer.size() << " bytes";
        }
        auto n = pending.get();
        ASSERT_TRUE(n) << n.error().description;
        ASSERT_GT(*n, 0u) << "taken for the end while the phone still sends";
        EXPECT_LT(*n, buffer.size());
        got.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    EXPECT_TRUE(contains(phone.trace(), "held DCIM/Camera/VID_slow.mp4"));
    ASSERT_TRUE(fs::exists(flag)) << "the phone was held throughout";
    fs::remove(flag);
    const Read rest = read_all(*stream->stream);
    got += rest.text;
    EXPECT_EQ(got.size(), content.size());
    EXPECT_TRUE(got == content) << "the content came other than the phone sent it";
}

// Whatever else in the process uses udev (GTK, GStreamer, WebKit) is served
// by the real library behind the replacement.
TEST_F(LibmtpLayer, UdevLookupsOtherThanTheMtpOneAnswerWhatTheRealLibraryAnswers) {
    EmulatedPhone phone;
    phone.apply();
    auto names = [](udev* u, auto* enumerate_new, auto* match, auto* scan, auto* first, auto* next,
                    auto* name, auto* unref) {
        std::vector<std::string> out;
        udev_enumerate* e = enumerate_new(u);
        match(e, "block");
        scan(e);
        for (udev_list_entry* l = first(e); l; l = next(l)) out.emplace_back(name(l));
        unref(e);
        return out;
    };
    udev* u = udev_new();
    ASSERT_NE(u, nullptr);
    const auto served = names(u, &udev_enumerate_new, &udev_enumerate_add_match_subsystem,
                              &udev_enumerate_scan_devices, &udev_enumerate_get_list_entry,
                              &udev_list_entry_get_next, &udev_list_entry_get_name, &udev_enumerate_unref);
    void* real = dlopen("/lib/x86_64-linux-gnu/libudev.so.1", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(real, nullptr);
    auto sym = [&](auto* like, const char* n) { return reinterpret_cast<decltype(like)>(dlsym(real, n)); };
    udev* ru = sym(&udev_new, "udev_new")();
    const auto direct = names(ru, sym(&udev_enumerate_new, "udev_enumerate_new"),
                              sym(&udev_enumerate_add_match_subsystem, "udev_enumerate_add_match_subsystem"),
                              sym(&udev_enumerate_scan_devices, "udev_enumerate_scan_devices"),
                              sym(&udev_enumerate_get_list_entry, "udev_enumerate_get_list_entry"),
                              sym(&udev_list_entry_get_next, "udev_list_entry_get_next"),
                              sym(&udev_list_entry_get_name, "udev_list_entry_get_name"),
                              sym(&udev_enumerate_unref, "udev_enumerate_unref"));
    EXPECT_EQ(served, direct);
    if (fs::exists("/sys/class/block") && !fs::is_empty("/sys/class/block")) {
        EXPECT_FALSE(direct.empty());
    }
    // A function the emulator never serves goes straight through.
    udev_monitor* m = udev_monitor_new_from_netlink(u, "udev");
    if (m) udev_monitor_unref(m);
    sym(&udev_unref, "udev_unref")(ru);
    udev_unref(u);
    dlclose(real);
    // And the MTP lookup is the emulator's.
    udev* v = udev_new();
    udev_enumerate* e = udev_enumerate_new(v);
    udev_enumerate_add_match_subsystem(e, "usb");
    udev_enumerate_add_match_property(e, "ID_MTP_DEVICE", "1");
    ASSERT_EQ(udev_enumerate_scan_devices(e), 0);
    udev_list_entry* l = udev_enumerate_get_list_entry(e);
    ASSERT_NE(l, nullptr);
    udev_device* d = udev_device_new_from_syspath(v, udev_list_entry_get_name(l));
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(udev_device_get_property_value(d, "ID_SERIAL_SHORT"), "EMU0001");
    EXPECT_STREQ(udev_device_get_property_value(d, "BUSNUM"), "001");
    EXPECT_STREQ(udev_device_get_sysattr_value(d, "idProduct"), "4ee1");
    udev_device_unref(d);
    EXPECT_EQ(udev_list_entry_get_next(l), nullptr);
    udev_enumerate_unref(e);
    udev_unref(v);
}

}  // namespace
}  // namespace kv
