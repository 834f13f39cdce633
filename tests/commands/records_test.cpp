/*
 * Checks the JSON text of the records that commands answer with or send as events. Each case turns
 * one filled record into an ordered JSON value with to_json, and a single loop writes it with
 * dump_json and compares the result with a literal. Because whole texts are compared, a renamed
 * key, a changed key order or a null left out makes a case fail.
 */
#include "commands/records.h"

#include <gtest/gtest.h>

#include "commands/respond.h"

namespace kv {
namespace {

TEST(RecordWriters, KeysInOrderNullsWrittenAndNeverAnException) {
    // Only the total and the enumerating flag are set. The expected text therefore also fixes the
    // defaults, such as attempt 1 and null for the three values not yet known.
    TransferProgress p;
    p.total = 3;
    p.enumerating = false;
    DeviceInfo d{"vol:1A2B3C4D",
                 "Canon (sdb1)",
                 DeviceKind::Storage,
                 DeviceSource::Storage,
                 Transport::Usb,
                 ConnectionStatus::Connected,
                 false,
                 false};
    // A copy, so that the same device is written once with a proper name and once with a broken
    // one.
    DeviceInfo bad = d;
    // The byte FF cannot occur in UTF-8, and nlohmann's default dump throws on it. The expected
    // text has the replacement character U+FFFD, bytes EF BF BD, in its place.
    bad.name = std::string("bad\xff name");
    // The negative time and the empty path are deliberate edge values: they come out as -5 and "",
    // not as null or a missing key.
    RemoteAsset a{"DCIM/100/IMG_1.JPG", "IMG_1.JPG", 10, -5, MediaType::Photo, ""};
    TransferResult r;
    r.completed = 1;
    r.failed.push_back(
        FailedFile{0, "x.jpg", 1, "disk full: No space left on device (os error 28)"});

    struct Case {
        OJson json;
        const char* text;
    } cases[] = {
        {to_json(p),
         R"j({"total":3,"completed":0,"failed":0,"skipped":0,"bytesTransferred":0,"bytesSkipped":0,"inFlightFilename":null,"inFlightAssetId":null,"attempt":1,"lastFinished":null,"enumerating":false})j"},
        {to_json(StorageInfo{}),
         R"j({"totalDataCapacity":null,"totalDataAvailable":null,"totalDiskCapacity":null})j"},
        {to_json(PairOutcome::TimedOut), R"j("timedout")j"},
        {to_json(d),
         R"j({"id":"vol:1A2B3C4D","name":"Canon (sdb1)","kind":"storage","source":"storage","transport":"usb","connectionStatus":"connected","isLocked":false,"requiresUserTrust":false})j"},
        {to_json(bad),
         "{\"id\":\"vol:1A2B3C4D\",\"name\":\"bad\xEF\xBF\xBD "
         "name\",\"kind\":\"storage\",\"source\":\"storage\","
         "\"transport\":\"usb\",\"connectionStatus\":\"connected\",\"isLocked\":false,"
         "\"requiresUserTrust\":false}"},
        {to_json(std::vector<DeviceInfo>{}), "[]"},
        {to_json(a),
         R"j({"remotePath":"DCIM/100/IMG_1.JPG","filename":"IMG_1.JPG","bytes":10,"modifiedAt":-5,"mediaType":"photo","relativePath":""})j"},
        {to_json(ScanProgress{1, 2, 3, 4, 6}),
         R"j({"photos":1,"videos":2,"other":3,"bytes":4,"total":6})j"},
        {to_json(DownloadProgress{"u", "/a", 1, 2}),
         R"j({"udid":"u","remotePath":"/a","bytesDownloaded":1,"totalBytes":2})j"},
        {to_json(r),
         R"j({"completed":1,"skipped":0,"failed":[{"assetId":0,"filename":"x.jpg","attempts":1,"error":"disk full: No space left on device (os error 28)"}],"deleteFailures":[],"bytesTransferred":0})j"},
    };
    for (const auto& c : cases) EXPECT_EQ(dump_json(c.json), c.text);
}

}  // namespace
}  // namespace kv
