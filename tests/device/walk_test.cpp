/*
 * Drives walk_listing and walk_one_file with a recording sink and scripted downloads, and checks
 * which calls the sink sees, in which order, and how the walk ends. For a file to copy, the walk
 * asks should_copy, takes a temporary path from the sink, downloads to it and then reports the
 * file as downloaded or failed. A table of cases covers skips, failed files and the errors that
 * end the walk early. The remaining tests cover the stop token: fired before the first file, fired
 * during a download, and passed through to the download.
 */
#include "device/model/walk.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mock/device/fake_backend.h"
#include "mock/device/recording_sinks.h"
#include "support/support.h"

namespace kv {
namespace {

using test::RecordingTransferSink;

// A download scripted per file name: success writes the content to the
// temporary path; an error is answered after leaving a stray file there.
struct ScriptedDownload {
    // Keyed by bare file name; a file with no entry here downloads successfully.
    std::map<std::string, DeviceError> errors;
    // Names in the order the walk asked for them, including those that then fail, because the name
    // is recorded before the error lookup.
    std::vector<std::string> downloaded;

    // The returned function keeps a pointer to this object, so the object must outlive the walk
    // that uses it.
    WalkDownloadFn fn() {
        return [this](const RemoteAsset& a, const std::filesystem::path& temp,
                      std::stop_token) -> DeviceResult<std::uint64_t> {
            downloaded.push_back(a.filename);
            if (auto it = errors.find(a.filename); it != errors.end()) {
                // Leaves something at the temporary path, so that the table test can tell whether
                // the walk cleans up after a failure.
                test::write_file(temp, "partial");
                return fail(it->second);
            }
            return test::write_through_part(temp, "data:" + a.filename);
        };
    }
};

// Puts the names into one camera folder, in the given order. The scripts and expected calls refer
// to the assets by the bare name alone.
std::vector<RemoteAsset> listing(const std::vector<std::string>& names) {
    std::vector<RemoteAsset> out;
    for (const auto& n : names) out.push_back(test::fake_asset("DCIM/100APPLE/" + n, 10));
    return out;
}

struct WalkCase {
    std::string title;
    std::vector<std::string> files;
    std::map<std::string, DeviceError> download_errors;
    // Files for which the sink declines the copy; they must never get a temporary path.
    std::set<std::string> skip;
    // The file after which the sink asks to stop; that file itself is still handed over.
    std::optional<std::string> finish_at;
    // The file whose handover fails in the sink, and the error it answers. This differs from
    // download_errors, where the sink never receives the file.
    std::optional<std::pair<std::string, DeviceError>> downloaded_error;
    // The complete sequence, so an extra or missing call fails the case as much as a wrong order
    // does.
    std::vector<std::string> expected_calls;
    std::optional<std::string> expected_error;  // display text; none = success
};

TEST(Walk, FollowsTheProtocolForEveryFile) {
    const auto ffi = DeviceError::ffi("read failed");
    // What display() gives for the error above: the kind's prefix, then the message.
    const std::string ffi_text = "libimobiledevice ffi error: read failed";
    // The cases separate errors of one file from errors that end the walk. EIO is reported through
    // failed(...) and the walk still succeeds, while ENOSPC, a cancellation or a lost device ends
    // it with that error and no failed(...) call. In the case of three failures, a, b and c are
    // each reported, then the walk ends, so d.jpg is not even offered to the sink.
    const std::vector<WalkCase> cases = {
        {"copies and skips",
         {"a.jpg", "b.jpg"},
         {},
         {"b.jpg"},
         {},
         {},
         {"should_copy(a.jpg)", "temp_path", "downloaded(a.jpg)", "should_copy(b.jpg)",
          "skipped(b.jpg)"},
         {}},
        {"a failed download is reported and the walk goes on",
         {"a.jpg", "b.jpg"},
         {{"a.jpg", ffi}},
         {},
         {},
         {},
         {"should_copy(a.jpg)", "temp_path", "failed(a.jpg: " + ffi_text + ")",
          "should_copy(b.jpg)", "temp_path", "downloaded(b.jpg)"},
         {}},
        {"three failures in a row end the walk with DeviceGone",
         {"a.jpg", "b.jpg", "c.jpg", "d.jpg"},
         {{"a.jpg", ffi}, {"b.jpg", ffi}, {"c.jpg", ffi}},
         {},
         {},
         {},
         {"should_copy(a.jpg)", "temp_path", "failed(a.jpg: " + ffi_text + ")",
          "should_copy(b.jpg)", "temp_path", "failed(b.jpg: " + ffi_text + ")",
          "should_copy(c.jpg)", "temp_path", "failed(c.jpg: " + ffi_text + ")"},
         "device disconnected: too many consecutive file failures — device may be disconnected"},
        {"a cancelled download ends the walk without file_failed",
         {"a.jpg", "b.jpg"},
         {{"a.jpg", DeviceError::cancelled()}},
         {},
         {},
         {},
         {"should_copy(a.jpg)", "temp_path"},
         "operation cancelled"},
        {"a lost device ends the walk without file_failed",
         {"a.jpg", "b.jpg", "c.jpg"},
         {{"b.jpg", DeviceError::device_gone("usb reset")}},
         {},
         {},
         {},
         {"should_copy(a.jpg)", "temp_path", "downloaded(a.jpg)", "should_copy(b.jpg)",
          "temp_path"},
         "device disconnected: usb reset"},
        {"a full destination ends the walk without file_failed",
         {"a.jpg", "b.jpg"},
         {{"a.jpg", DeviceError::from_io(io_error_from_errno(ENOSPC))}},
         {},
         {},
         {},
         {"should_copy(a.jpg)", "temp_path"},
         "io: No space left on device (os error 28)"},
        {"another local I/O error is a failed file",
         {"a.jpg"},
         {{"a.jpg", DeviceError::from_io(io_error_from_errno(EIO))}},
         {},
         {},
         {},
         {"should_copy(a.jpg)", "temp_path", "failed(a.jpg: io: Input/output error (os error 5))"},
         {}},
        {"the sink asking to stop ends the walk with success",
         {"a.jpg", "b.jpg"},
         {},
         {},
         "a.jpg",
         {},
         {"should_copy(a.jpg)", "temp_path", "downloaded(a.jpg)"},
         {}},
        {"an error taking the file over ends the walk with it",
         {"a.jpg", "b.jpg"},
         {},
         {},
         {},
         std::pair{std::string("a.jpg"), DeviceError::ffi("sink broke")},
         {"should_copy(a.jpg)", "temp_path", "downloaded(a.jpg)"},
         "libimobiledevice ffi error: sink broke"},
        {"an empty listing succeeds", {}, {}, {}, {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        test::TempDir tmp;
        RecordingTransferSink sink(tmp.path());
        sink.skip(c.skip);
        if (c.finish_at) sink.finish_at(*c.finish_at);
        if (c.downloaded_error)
            sink.fail_downloaded(c.downloaded_error->first, c.downloaded_error->second);
        ScriptedDownload download{c.download_errors, {}};
        // Its token never fires, so a cancelled result in the table can come only from the
        // scripted download error.
        std::stop_source never;
        auto result = walk_listing(listing(c.files), never.get_token(), sink, download.fn());
        EXPECT_EQ(sink.calls(), c.expected_calls);
        if (c.expected_error) {
            // An assertion rather than an expectation, since error() may only be read when there
            // is no value. A failure here leaves the whole test, not just this case.
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().display(), *c.expected_error);
        } else {
            // The message is evaluated only when the check fails, so error() is not called on a
            // success.
            EXPECT_TRUE(result) << result.error().display();
        }
        // Nothing a failed download left behind survives at its temporary path.
        for (const auto& p : sink.temp_paths()) EXPECT_FALSE(std::filesystem::exists(p)) << p;
    }
}

// The token is looked at between files: a.jpg finishes and is handed over although the stop was
// requested during its download, and b.jpg is never offered.
TEST(Walk, AFiredTokenEndsTheWalkBeforeTheNextFile) {
    test::TempDir tmp;
    RecordingTransferSink sink(tmp.path());
    std::stop_source cancel;
    const WalkDownloadFn download = [&](const RemoteAsset&, const std::filesystem::path& temp,
                                        std::stop_token) -> DeviceResult<std::uint64_t> {
        cancel.request_stop();  // fired while the first file downloads
        return test::write_through_part(temp, "x");
    };
    auto result = walk_listing(listing({"a.jpg", "b.jpg"}), cancel.get_token(), sink, download);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(DeviceError::Kind::Cancelled));
    EXPECT_EQ(sink.calls(),
              (std::vector<std::string>{"should_copy(a.jpg)", "temp_path", "downloaded(a.jpg)"}));
}

// The token is checked before should_copy, so even the first file causes no sink call and no
// download.
TEST(Walk, ATokenFiredBeforeTheFirstFileAsksTheSinkNothing) {
    test::TempDir tmp;
    RecordingTransferSink sink(tmp.path());
    ScriptedDownload download;
    std::stop_source cancel;
    cancel.request_stop();
    auto result = walk_listing(listing({"a.jpg"}), cancel.get_token(), sink, download.fn());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(DeviceError::Kind::Cancelled));
    EXPECT_TRUE(sink.calls().empty());
    EXPECT_TRUE(download.downloaded.empty());
}

// Calls the single-file step directly, to look at the arguments the download receives.
TEST(Walk, TheDownloadGetsTheWalksTokenAndTheSinksTemporaryPath) {
    test::TempDir tmp;
    RecordingTransferSink sink(tmp.path());
    std::stop_source cancel;
    std::filesystem::path seen_path;
    bool same_token = false;
    const WalkDownloadFn download = [&](const RemoteAsset&, const std::filesystem::path& temp,
                                        std::stop_token token) -> DeviceResult<std::uint64_t> {
        seen_path = temp;
        // Fires the source only now and then asks the received token. A token from another source,
        // or an empty one, would still answer false.
        cancel.request_stop();
        same_token = token.stop_requested();
        return test::write_through_part(temp, "x");
    };
    auto step = walk_one_file(listing({"a.jpg"})[0], cancel.get_token(), sink, download);
    ASSERT_TRUE(step);
    // The step answers Continue although the token has fired: a finished file is a success, and
    // ending the walk is left to the check before the next one.
    EXPECT_EQ(*step, WalkStep::Continue);
    EXPECT_TRUE(same_token);
    ASSERT_EQ(sink.temp_paths().size(), 1u);
    EXPECT_EQ(seen_path, sink.temp_paths()[0]);
    // The sink received the bytes written to the temporary path, so the file was taken over and
    // not just reported.
    EXPECT_EQ(sink.received().at("a.jpg"), "x");
}

}  // namespace
}  // namespace kv
