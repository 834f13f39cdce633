/*
 * Pins down how JSON command arguments become typed requests, and the exact message given when one
 * is refused. Most tests parse a text, hand it to a reader and compare one string, which is either
 * "ok" or the reader's error. Records may arrive as objects keyed by name or as arrays read by
 * position, and the tables cover both forms along with defaults, number ranges, nested records and
 * repeated keys. The remaining tests look at the values read, at the prefix read_arg puts before a
 * reader's message, and at how describe renders a value.
 */
#include "ipc/args.h"

#include <gtest/gtest.h>

#include "ipc/json_text.h"

namespace kv::ipc {
namespace {

Json J(const char* text) {
    return Json::parse(text);
}

// Folds success and failure into one string, so a table needs a single column for both. Returning
// std::string also makes EXPECT_EQ compare characters with the expected const char* instead of
// comparing addresses.
std::string start_reason(const char* text) {
    auto r = read_start_transfer_args(J(text));
    return r ? std::string("ok") : r.error();
}

// Shared by the tables for both readers and by the repeated key table, each of which runs its
// input through its own helper.
struct Case {
    const char* input;
    const char* reason;  // "ok" when accepted
};

// Absent and null are different things here: convertHeicToJpeg may be left out but null is
// refused, while initialRetryDelayMs accepts null. Integers are checked by type first and range
// second. 4294967295 is the largest u32 and passes, one more is an "invalid value", and 2.0 is an
// "invalid type" although it is whole. The message prints the parsed number and not the source
// text, so 1e3 appears as 1000.0.
TEST(StartTransferArgsReader, ReasonTextsFollowTheReadersRules) {
    const Case cases[] = {
        {R"({"udid":"u","destinationRoot":"/d","destinationStyle":"flat"})", "ok"},
        {R"({"udid":"u","destinationRoot":"/d","destinationStyle":"flat","smartCopy":true,"x":[1]})",
         "ok"},
        {R"({"destinationRoot":"/d"})", "missing field `udid`"},
        {R"({"udid":"u\u0000v","destinationRoot":"/d","destinationStyle":"flat"})",
         "invalid value: string \"u\\u{0}v\", expected a string without NUL characters"},
        {R"({"udid":"u","destinationRoot":"/d\u0000/e","destinationStyle":"flat"})",
         "invalid value: string \"/d\\u{0}/e\", expected a string without NUL characters"},
        {R"({"udid":"u","destinationStyle":"flat"})", "missing field `destinationRoot`"},
        // "destinationStyle" sorts before "udid": its failure wins.
        {R"({"udid":5,"destinationRoot":"/d","destinationStyle":"Flat"})",
         "unknown variant `Flat`, expected `flat` or `dateFolders`"},
        {R"({"udid":"u","destinationRoot":"/d","destinationStyle":{"flat":null}})", "ok"},
        {R"({"udid":"u","destinationRoot":"/d","destinationStyle":{"flat":null,"dateFolders":null}})",
         "invalid value: map, expected map with a single key"},
        {R"({"udid":"u","destinationRoot":"/d","destinationStyle":{"flat":1}})",
         "invalid type: integer `1`, expected unit"},
        {R"({"udid":"u","destinationRoot":"/d","destinationStyle":3})",
         "invalid type: integer `3`, expected string or map"},
        {R"({"udid":"u","destinationRoot":"/d","destinationStyle":"flat","convertHeicToJpeg":null})",
         "invalid type: null, expected a boolean"},
        {R"({"udid":"u","destinationRoot":"/d","destinationStyle":"flat","convertHeicToJpeg":"yes"})",
         "invalid type: string \"yes\", expected a boolean"},
        {R"({"udid":"u","destinationRoot":"/d","destinationStyle":"flat","maxAttemptsPerAsset":4294967295})",
         "ok"},
        {R"({"udid":"u","destinationRoot":"/d","destinationStyle":"flat","maxAttemptsPerAsset":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"udid":"u","destinationRoot":"/d","destinationStyle":"flat","maxAttemptsPerAsset":-1})",
         "invalid value: integer `-1`, expected u32"},
        {R"({"udid":"u","destinationRoot":"/d","destinationStyle":"flat","maxAttemptsPerAsset":2.0})",
         "invalid type: floating point `2.0`, expected u32"},
        {R"({"udid":"u","destinationRoot":"/d","destinationStyle":"flat","initialRetryDelayMs":1000.0})",
         "invalid type: floating point `1000.0`, expected u64"},
        {R"({"udid":"u","destinationRoot":"/d","destinationStyle":"flat","initialRetryDelayMs":1e3})",
         "invalid type: floating point `1000.0`, expected u64"},
        {R"({"udid":"u","destinationRoot":"/d","destinationStyle":"flat","initialRetryDelayMs":null})",
         "ok"},
        {R"({"udid":"u","destinationRoot":"/d","destinationStyle":"flat","plan":{}})",
         "missing field `deviceId`"},
        {R"({"udid":"u","destinationRoot":"/d","destinationStyle":"flat","plan":"p"})",
         "invalid type: string \"p\", expected struct TransferPlanRequest"},
        {R"(["u","/d","dateFolders",true,false,null,null,null])", "ok"},
        {R"(["u","/d","dateFolders",true,false,null,null])",
         "invalid length 7, expected struct StartTransferArgs with 8 elements"},
        {R"(["u","/d","dateFolders",true,false,null,null,null,1])",
         "invalid length 9, expected fewer elements in array"},
        {R"([])", "invalid length 0, expected struct StartTransferArgs with 8 elements"},
        {R"(["u","/d","flat"])",
         "invalid length 5, expected struct StartTransferArgs with 8 elements"},
        {R"(["u","/d","flat",true])",
         "invalid length 5, expected struct StartTransferArgs with 8 elements"},
        {R"(["u","/d","flat",true,true,null])",
         "invalid length 6, expected struct StartTransferArgs with 8 elements"},
        {R"("args")", "invalid type: string \"args\", expected struct StartTransferArgs"},
        {R"(12)", "invalid type: integer `12`, expected struct StartTransferArgs"},
    };
    // Streaming the input identifies the failing row, since many rows expect the same reason.
    for (const auto& c : cases) EXPECT_EQ(start_reason(c.input), c.reason) << c.input;
}

// "ok" in the table above shows only that such an object is accepted; this test looks at the
// values that fill the gaps.
TEST(StartTransferArgsReader, AbsentOptionalKeysTakeTheirDefaults) {
    auto r = read_start_transfer_args(
        J(R"({"udid":"u","destinationRoot":"/d","destinationStyle":"flat"})"));
    // Must stop the test on failure, because the lines below dereference r.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->destination_style, OrganizationStyle::Flat);
    EXPECT_FALSE(r->convert_heic_to_jpeg);
    EXPECT_FALSE(r->delete_source_after_transfer);
    // The last three are tested for presence: an absent key leaves them empty instead of filling
    // in a number.
    EXPECT_FALSE(r->plan);
    EXPECT_FALSE(r->max_attempts_per_asset);
    EXPECT_FALSE(r->initial_retry_delay_ms);
}

// Counterpart of start_reason for a plan request read on its own, outside the transfer arguments.
std::string request_reason(const char* text) {
    auto r = read_transfer_plan_request(J(text));
    return r ? std::string("ok") : r.error();
}

// The reader checks shape and not meaning: a dateRange of [9,1] passes although its start is after
// its end, while one or three elements are refused. 9223372036854775808 is 2^63, one more than an
// i64 can hold. A filters key may be absent or an empty object, but not null.
TEST(TransferPlanRequestReader, FiltersAndArrayLengthsFollowTheReadersRules) {
    // Short arrays again report the first position without a default. ["d"] gets default filters
    // at position 1 and stops at 2, and ["d",{},null] gets a default at 3 and stops at 4. Five
    // elements are enough, since the last position has a default too. The nested filters array
    // follows the same rule: [null] stops at 2, and four of its five elements are accepted.
    const Case cases[] = {
        {R"({"deviceId":"d"})", "ok"},
        {R"({"deviceId":"d","filters":{}})", "ok"},
        {R"({"deviceId":"d","filters":null})",
         "invalid type: null, expected struct TransferPlanFilters"},
        {R"({"deviceId":"d","filters":{"dateRange":[1,2,3]}})",
         "invalid length 3, expected fewer elements in array"},
        {R"({"deviceId":"d","filters":{"dateRange":[1]}})",
         "invalid length 1, expected a tuple of size 2"},
        {R"({"deviceId":"d","filters":{"dateRange":5}})",
         "invalid type: integer `5`, expected a tuple of size 2"},
        {R"({"deviceId":"d","filters":{"dateRange":[9,1]}})", "ok"},
        {R"({"deviceId":"d","filters":{"mediaTypes":null}})",
         "invalid type: null, expected a sequence"},
        {R"({"deviceId":"d","filters":{"mediaTypes":["Photo"]}})",
         "unknown variant `Photo`, expected one of `photo`, `video`, `unknown`"},
        {R"({"deviceId":"d","filters":{"minimumBytes":9223372036854775808}})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"deviceId":"d","assetIds":[1,2.5]})",
         "invalid type: floating point `2.5`, expected i64"},
        {R"({"deviceId":"d","destinationRoot":3})",
         "invalid type: integer `3`, expected path string"},
        {R"({"deviceId":"d","limit":-3})", "invalid value: integer `-3`, expected usize"},
        {R"([])", "invalid length 0, expected struct TransferPlanRequest with 6 elements"},
        {R"(["d"])", "invalid length 2, expected struct TransferPlanRequest with 6 elements"},
        {R"(["d",{}])", "invalid length 2, expected struct TransferPlanRequest with 6 elements"},
        {R"(["d",{},null])",
         "invalid length 4, expected struct TransferPlanRequest with 6 elements"},
        {R"(["d",{},null,false])",
         "invalid length 4, expected struct TransferPlanRequest with 6 elements"},
        {R"(["d",{},null,false,null])", "ok"},
        {R"(["d",[null,[],null,null],null,false,null,"/x"])", "ok"},
        {R"(["d",[null],null,false,null])",
         "invalid length 2, expected struct TransferPlanFilters with 5 elements"},
        {R"(["d",[null,[],null],null,false,null])",
         "invalid length 3, expected struct TransferPlanFilters with 5 elements"},
        {R"(["d",{},null,false,null,null,7])",
         "invalid length 7, expected fewer elements in array"},
        {R"(true)", "invalid type: boolean `true`, expected struct TransferPlanRequest"},
    };
    for (const auto& c : cases) EXPECT_EQ(request_reason(c.input), c.reason) << c.input;
}

TEST(TransferPlanRequestReader, SetsCollapseDuplicatesAndAcceptBothEnumerationForms) {
    // Repeats in a list are no error, unlike repeated keys in a record. The ids 3,3,1 become {1,
    // 3}, and a media type may be written as "photo" or as an object with one null member, even
    // within the same list.
    auto r = read_transfer_plan_request(J(
        R"({"deviceId":"d","assetIds":[3,3,1],"filters":{"mediaTypes":["photo","photo",{"video":null}],"albumPrefixes":["a","a"]}})"));
    // Streams the reader's message, which is evaluated only when the check fails.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->asset_ids, (std::set<std::int64_t>{1, 3}));
    EXPECT_EQ(r->filters.media_types, (std::set<MediaType>{MediaType::Photo, MediaType::Video}));
    EXPECT_EQ(r->filters.album_prefixes, (std::set<std::string>{"a"}));
}

TEST(ArgumentBridge, NamesTheKeyAndTheCommand) {
    std::optional<Json> args = J(R"({"udid":5})");
    // The reader is passed in as a function. read_arg finds the key, runs the reader on its value
    // and puts the key and command names before whatever error comes back.
    auto r = read_arg(args, "cancel_scan", "udid", read_string);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "invalid args `udid` for command `cancel_scan`: invalid type: integer `5`, expected "
              "a string");
    // With the key absent there is no value to describe, so the message after the prefix names the
    // command and the key once more.
    auto missing = read_arg(args, "copied_count", "destinationRoot", read_string);
    EXPECT_EQ(
        missing.error(),
        "invalid args `destinationRoot` for command `copied_count`: command copied_count missing "
        "required key destinationRoot");
    // An empty optional stands for a call that brought no JSON arguments, which is a different
    // failure from a missing key.
    auto bytes = read_arg(std::nullopt, "open_folder", "path", read_string);
    ASSERT_FALSE(bytes);
    // Only a fragment is matched, so the rest of this message may change without failing the test.
    EXPECT_NE(bytes.error().find("bytes payload"), std::string::npos);
}

TEST(JsonDescribe, EscapesQuotesBackslashesAndControlCharacters) {
    // The value holds a quote, a backslash and a real newline, and each must come out as a
    // two-character escape.
    EXPECT_EQ(describe(Json("a\"b\\c\n")), "string \"a\\\"b\\\\c\\n\"");
    EXPECT_EQ(describe(Json(nullptr)), "null");
    // Arrays and objects are named by kind alone, without their contents, while strings and
    // booleans include the value.
    EXPECT_EQ(describe(Json::array()), "sequence");
    EXPECT_EQ(describe(Json::object()), "map");
    EXPECT_EQ(describe(Json(false)), "boolean `false`");
}

}  // namespace
}  // namespace kv::ipc

namespace kv::ipc {
namespace {

// From text, as the channel reads it: a key given twice in a record is
// refused where the walk in ascending key order reaches it.
TEST(RepeatedKeys, AKeyOfARecordGivenTwiceIsADuplicateField) {
    // Uses parse_json instead of J, so the text takes the route this test is about. The "parse: "
    // prefix keeps a parser failure apart from a reader's refusal; no row expects it, which shows
    // that repeated keys get through parsing and are judged by the reader.
    auto start = [](const char* text) -> std::string {
        auto j = parse_json(text);
        if (!j) return "parse: " + j.error();
        auto r = read_start_transfer_args(*j);
        return r ? std::string("ok") : r.error();
    };
    // Where a key is repeated matters. Under the unknown key "x" the whole value is skipped, so
    // two "udid" members in it do no harm. In the enumeration object the second "flat" counts as a
    // second member, so the single key rule answers and not the duplicate field message.
    const Case cases[] = {
        {R"({"udid":"a","destinationRoot":"/d","destinationStyle":"flat","udid":"b"})",
         "duplicate field `udid`"},
        {R"({"udid":"a","destinationRoot":"/d","destinationRoot":"/e","destinationStyle":"flat"})",
         "duplicate field `destinationRoot`"},
        {R"({"udid":"a","destinationRoot":"/d","destinationStyle":"flat","convertHeicToJpeg":false,"convertHeicToJpeg":true})",
         "duplicate field `convertHeicToJpeg`"},
        // The first failure in ascending key order wins: "convertHeicToJpeg"
        // comes before "udid".
        {R"({"udid":"a","udid":"b","destinationRoot":"/d","destinationStyle":"flat","convertHeicToJpeg":1})",
         "invalid type: integer `1`, expected a boolean"},
        // Unknown keys are skipped, given twice or not.
        {R"({"udid":"a","destinationRoot":"/d","destinationStyle":"flat","smartCopy":1,"smartCopy":2})",
         "ok"},
        {R"({"udid":"a","destinationRoot":"/d","destinationStyle":"flat","x":{"udid":1,"udid":2}})",
         "ok"},
        // Inside the nested records too.
        {R"({"udid":"a","destinationRoot":"/d","destinationStyle":"flat","plan":{"deviceId":"a","deviceId":"b"}})",
         "duplicate field `deviceId`"},
        {R"({"udid":"a","destinationRoot":"/d","destinationStyle":"flat","plan":{"deviceId":"a","filters":{"mediaTypes":[],"mediaTypes":["photo"]}}})",
         "duplicate field `mediaTypes`"},
        // An enumeration object holds exactly one member.
        {R"({"udid":"a","destinationRoot":"/d","destinationStyle":{"flat":null,"flat":null}})",
         "invalid value: map, expected map with a single key"},
    };
    for (const auto& c : cases) EXPECT_EQ(start(c.input), c.reason) << c.input;
}

}  // namespace
}  // namespace kv::ipc
