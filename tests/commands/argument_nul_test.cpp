// Every path and id argument that holds a NUL character is refused with the
// reader's text before anything uses it: a C string would end at the NUL and
// name another folder or device.
#include <gtest/gtest.h>

#include "commands/task_harness.h"

namespace kv {
namespace {

using nlohmann::json;
using test::answered_err;
using test::kCard;
using test::LogCapture;
using test::TaskHarness;

// The length is given because a string built from the literal alone would stop at the NUL and be
// empty.
const std::string kNul("\0", 1);

std::string refused(const std::string& key, const std::string& command,
                    const std::string& shown) {
    return "invalid args `" + key + "` for command `" + command + "`: invalid value: string \"" +
           shown + "\", expected a string without NUL characters";
}

// The card is discovered first and has a file, so the valid half of each value names something
// real. An argument cut at its NUL would then reach the backend and show up in the counts at the
// end.
TEST(ArgumentNul, APathOrIdWithANulIsRefusedAndNothingRuns) {
    TaskHarness h;
    h.backend->set_files({test::fake_device_file("DCIM/IMG_0001.JPG", "x")});
    h.discover();
    const std::string folder = h.dir.path().string();
    // Read as a C string this is just `folder`, which exists, so a command that missed the NUL
    // could succeed on the wrong folder.
    const std::string cut_folder = folder + kNul + "/elsewhere";
    const std::string shown_folder = folder + "\\u{0}/elsewhere";
    // Cut at the NUL, this is the id of the discovered card.
    const std::string cut_id = std::string(kCard) + kNul + "B";
    const std::string shown_id = std::string(kCard) + "\\u{0}B";

    struct Case {
        std::string command;
        json args;
        std::string key;  // the argument the answer names
        std::string shown;
    };
    // A complete, valid record. Each use below copies it and spoils one field, so that the refusal
    // can only be about that field.
    const json transfer = {{"udid", kCard},
                           {"destinationRoot", folder},
                           {"destinationStyle", "flat"}};
    // A command with several text arguments appears once for each of them, with the others valid.
    // The answer must therefore name the argument that holds the NUL, not just the first one read.
    const std::vector<Case> cases = {
        {"count_media_in_folder", {{"path", cut_folder}}, "path", shown_folder},
        {"open_folder", {{"path", cut_folder}}, "path", shown_folder},
        {"enumerate_dcim", {{"udid", cut_id}}, "udid", shown_id},
        {"device_storage_info", {{"udid", cut_id}}, "udid", shown_id},
        {"cancel_scan", {{"udid", cut_id}}, "udid", shown_id},
        {"cancel_pair", {{"udid", cut_id}}, "udid", shown_id},
        {"cancel_download", {{"udid", cut_id}, {"remotePath", "DCIM/IMG_0001.JPG"}}, "udid",
         shown_id},
        {"cancel_download",
         {{"udid", kCard}, {"remotePath", "DCIM/IMG_0001.JPG" + kNul + "x"}},
         "remotePath",
         "DCIM/IMG_0001.JPG\\u{0}x"},
        {"copied_count", {{"udid", cut_id}, {"destinationRoot", folder}}, "udid", shown_id},
        {"copied_count", {{"udid", kCard}, {"destinationRoot", cut_folder}}, "destinationRoot",
         shown_folder},
        {"device_resume_info", {{"deviceId", cut_id}}, "deviceId", shown_id},
        {"reset_device_data", {{"deviceId", cut_id}}, "deviceId", shown_id},
        {"scan_device", {{"udid", cut_id}}, "udid", shown_id},
        {"pair_device", {{"udid", cut_id}}, "udid", shown_id},
        {"preview_transfer", {{"udid", cut_id}, {"destinationRoot", folder}}, "udid", shown_id},
        {"preview_transfer", {{"udid", kCard}, {"destinationRoot", cut_folder}},
         "destinationRoot", shown_folder},
        {"download_file",
         {{"udid", cut_id}, {"remotePath", "DCIM/IMG_0001.JPG"}, {"localPath", folder + "/a"}},
         "udid",
         shown_id},
        {"download_file",
         {{"udid", kCard},
          {"remotePath", "DCIM/IMG_0001.JPG" + kNul + "x"},
          {"localPath", folder + "/a"}},
         "remotePath",
         "DCIM/IMG_0001.JPG\\u{0}x"},
        {"download_file",
         {{"udid", kCard}, {"remotePath", "DCIM/IMG_0001.JPG"}, {"localPath", cut_folder}},
         "localPath",
         shown_folder},
    };
    // Capturing starts after the discovery above, so what that logged is not among the events
    // checked at the end.
    LogCapture logs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.key);
        EXPECT_EQ(h.call(c.command, c.args), answered_err(refused(c.key, c.command, c.shown)));
    }

    // Inside the records: the reason is the reader's, under the record's key.
    json args = transfer;
    args["udid"] = cut_id;
    EXPECT_EQ(h.call("start_transfer", json::object({{"args", args}})),
              answered_err(refused("args", "start_transfer", shown_id)));
    // Starts again from the valid record; otherwise the bad udid of the step before would still be
    // there and be the one reported.
    args = transfer;
    args["destinationRoot"] = cut_folder;
    EXPECT_EQ(h.call("start_transfer", json::object({{"args", args}})),
              answered_err(refused("args", "start_transfer", shown_folder)));
    EXPECT_EQ(h.call("build_transfer_plan", json::object({{"request", {{"deviceId", cut_id}}}})),
              answered_err(refused("request", "build_transfer_plan", shown_id)));
    // The text is spelled out here because this field is read as a path and its wording differs:
    // "expected path string" instead of "expected a string".
    EXPECT_EQ(h.call("build_transfer_plan",
                     json::object({{"request", {{"deviceId", kCard}, {"destinationRoot", cut_folder}}}})),
        answered_err("invalid args `request` for command `build_transfer_plan`: invalid value: "
                     "string \"" +
                     shown_folder + "\", expected path string without NUL characters"));

    // The refusal has to come before a command logs that it was invoked, so no captured event may
    // hold that text.
    for (const auto& e : logs.events())
        EXPECT_EQ(e.message.find("IPC invoked"), std::string::npos) << e.message;
    // The second proof that nothing ran: neither listing, transfer, download, pairing nor storage
    // query reached the backend.
    EXPECT_EQ(h.backend->counts().enumerate_dcim, 0u);
    EXPECT_EQ(h.backend->counts().stream_transfer, 0u);
    EXPECT_EQ(h.backend->counts().download_file, 0u);
    EXPECT_EQ(h.backend->counts().pairing_state, 0u);
    EXPECT_EQ(h.backend->counts().get_storage_info, 0u);
}

}  // namespace
}  // namespace kv
