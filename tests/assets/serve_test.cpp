// Serving page requests over a small table made in the test.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assets/serve.h"

namespace kv::assets {
namespace {

// Checks how a request path becomes a table key and an answer, using brotli streams compressed on
// the spot. compress() makes the streams, Fixture keeps them and builds the entries, table() wraps
// those in a SortedAssetTable, and the tests pass that to serve_asset(). The entries hold raw
// pointers into the Fixture, so each test keeps it in a local variable declared before the table.
// The last tests call percent_decode_lossy() and brotli_decompress() directly, mostly with
// malformed input.
std::vector<unsigned char> compress(const std::string& plain) {
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(plain.size()) + 16);
    // Goes in as the room available and comes back as the bytes written, to which the buffer is
    // then cut.
    std::size_t size = out.size();
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so compiles
    // only in a void function.
    EXPECT_TRUE(BrotliEncoderCompress(9, 22, BROTLI_MODE_GENERIC, plain.size(),
                                      reinterpret_cast<const uint8_t*>(plain.data()), &size,
                                      out.data()));
    out.resize(size);
    return out;
}

// Owns what its entries point to. A copy would have entries still pointing into the original's
// buffers, so pass it by reference or return it directly as standard() does.
struct Fixture {
    std::vector<std::string> keys;
    std::vector<std::vector<unsigned char>> stored;
    std::vector<EmbeddedEntry> entries;

    // `files`: sorted by key; a value starting with "!corrupt" is stored as
    // a broken stream.
    explicit Fixture(std::vector<std::pair<std::string, std::string>> files) {
        for (auto& [k, v] : files) {
            keys.push_back(k);
            if (v.rfind("!corrupt", 0) == 0) {
                // Half of a real stream with a stray byte after it: it begins like brotli but
                // never completes. Whatever follows "!corrupt" in the value is ignored.
                auto c = compress("a file that will not decompress");
                c.resize(c.size() / 2);
                c.push_back(0xFF);
                stored.push_back(c);
            } else {
                stored.push_back(compress(v));
            }
        }
        // A second pass, made once keys and stored have stopped growing: a push_back that
        // reallocates would move elements that entries were already built from.
        for (std::size_t i = 0; i < keys.size(); ++i)
            entries.push_back({keys[i], stored[i].data(), stored[i].size(), 0});
    }
    SortedAssetTable table() const { return SortedAssetTable(entries, {}); }
};

const std::string kIndex = "<!doctype html><title>Kestrovan</title>";
const std::string kScript = "console.log('page');";

// A new row must go in at its place in byte order: "index-BBBBBBBB.css" stands before
// "index-BBBBBBBB.js", and "/docs/index.html" before "/index.html".
Fixture standard() {
    return Fixture({
        {"/assets/a b-AAAAAAAA.js", "spaced"},
        {"/assets/broken-CCCCCCCC.js", "!corrupt"},
        {"/assets/font-DDDDDDDD.woff2", "wOF2...."},
        {"/assets/index-BBBBBBBB.css", "body{}"},
        {"/assets/index-BBBBBBBB.js", kScript},
        {"/assets/logo-EEEEEEEE.png", "\x89PNG"},
        {"/docs/index.html", "<p>docs</p>"},
        {"/index.html", kIndex},
        {"/settings.html", "<p>settings</p>"},
    });
}

TEST(ServeAsset, PathsToFiles) {
    auto fx = standard();
    auto table = fx.table();
    struct Case {
        std::string request;
        std::string key;
    } cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/index.html", "/index.html"},
        {"/assets/index-BBBBBBBB.js", "/assets/index-BBBBBBBB.js"},
        {"/assets/index-BBBBBBBB.js/", "/assets/index-BBBBBBBB.js"},   // one trailing "/"
        {"/assets/a%20b-AAAAAAAA.js", "/assets/a b-AAAAAAAA.js"},      // percent-encoded
        {"/assets%2Findex-BBBBBBBB.css", "/assets/index-BBBBBBBB.css"},
        {"\\assets\\index-BBBBBBBB.css", "/assets/index-BBBBBBBB.css"},  // backslashes
        {"/assets//./index-BBBBBBBB.css", "/assets/index-BBBBBBBB.css"},
        {"/settings", "/settings.html"},                               // ".html" fallback
        {"/docs", "/docs/index.html"},                                 // "/index.html" fallback
        {"/docs/", "/docs/index.html"},
        {"/progress", "/index.html"},                                  // unknown: entry page
        {"/%FF", "/index.html"},                                       // invalid UTF-8
        {"/assets/index-BBBBBBBB.js//", "/assets/index-BBBBBBBB.js"},    // empty parts collapse
        {"/assets/broken-CCCCCCCC.js", "/index.html"},                 // corrupt = missing
        {"/../index.html", "/index.html"},
        {"/assets/../index.html", "/index.html"},                      // ".." is kept, so no match
    };
    for (const auto& c : cases) {
        auto r = serve_asset(table, c.request);
        EXPECT_EQ(r.status, 200) << c.request;
        // The status is 200 for the fallback to the entry page too, so the key is what tells a
        // real match from a miss.
        EXPECT_EQ(r.key, c.key) << c.request;
    }
}

TEST(ServeAsset, BodiesAreThePlainBytes) {
    auto fx = standard();
    auto table = fx.table();
    EXPECT_EQ(serve_asset(table, "/").body, kIndex);
    // The script's own bytes show that the trailing slash did not lead to the entry page.
    EXPECT_EQ(serve_asset(table, "/assets/index-BBBBBBBB.js/").body, kScript);
    EXPECT_EQ(serve_asset(table, "/progress").body, kIndex);
}

TEST(ServeAsset, ContentTypeAndOwnOriginOnEveryAnswer) {
    auto fx = standard();
    auto table = fx.table();
    struct Case {
        std::string request;
        std::string type;
    } cases[] = {
        {"/index.html", "text/html"},
        {"/assets/index-BBBBBBBB.js", "text/javascript"},
        {"/assets/index-BBBBBBBB.css", "text/css"},
        {"/assets/font-DDDDDDDD.woff2", "font/woff2"},
        {"/assets/logo-EEEEEEEE.png", "image/png"},
        {"/unknown", "text/html"},
    };
    for (const auto& c : cases) {
        auto r = serve_asset(table, c.request);
        // The type follows the file that is served, not the request: "/unknown" has no extension
        // and gets the type of the entry page.
        EXPECT_EQ(r.content_type, c.type) << c.request;
        // Exactly one header is expected, so adding another to the answers means changing this
        // test.
        ASSERT_EQ(r.headers.size(), 1u);
        EXPECT_EQ(r.headers[0].first, "Access-Control-Allow-Origin");
        EXPECT_EQ(r.headers[0].second, "kestrovan://localhost");
    }
    EXPECT_EQ(content_type_for("/assets/x-AAAAAAAA.svg"), "image/svg+xml");
    // An extension without a type of its own gets the general binary type.
    EXPECT_EQ(content_type_for("/assets/x-AAAAAAAA.bin"), "application/octet-stream");
}

TEST(ServeAsset, TableWithoutEntryPageAnswers500) {
    Fixture fx(std::vector<std::pair<std::string, std::string>>{
        {"/assets/index-BBBBBBBB.js", kScript}});
    auto table = fx.table();
    // Neither "/settings" nor its fallbacks exist here, and the entry page that would normally
    // answer is missing as well.
    auto r = serve_asset(table, "/settings");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.content_type, "text/plain");
    EXPECT_EQ(r.body, "asset not found: settings");
    EXPECT_EQ(r.headers.at(0).second, "kestrovan://localhost");
    // The message names the path without its leading slash, and an empty request has already
    // become index.html by then.
    EXPECT_EQ(serve_asset(table, "").body, "asset not found: index.html");
    // A file that is in the table is still served; the missing entry page matters only where it
    // would be the fallback.
    EXPECT_EQ(serve_asset(table, "/assets/index-BBBBBBBB.js").status, 200);
}

TEST(ServeAsset, HtmlIsServedAsLossyUtf8) {
    Fixture fx(std::vector<std::pair<std::string, std::string>>{
        {"/index.html", "<p>caf\xC3\xA9 \xFF</p>"}});
    auto table = fx.table();
    // C3 A9 is valid UTF-8 and stays, while the lone FF becomes U+FFFD, the bytes EF BF BD. An
    // HTML body can therefore be longer than the stored file.
    EXPECT_EQ(serve_asset(table, "/").body, "<p>caf\xC3\xA9 \xEF\xBF\xBD</p>");
}

// Escapes become bytes before the UTF-8 is judged: C3 and A9 are each invalid alone, yet "%C3%A9"
// gives one character. An incomplete or non-hex escape stays as written, and the surrogate's three
// bytes give three replacement characters.
TEST(PercentDecode, Table) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a%20b", "a b"},       {"%2F", "/"},           {"%41%42", "AB"},
        {"100%", "100%"},       {"%zz", "%zz"},         {"%4", "%4"},
        {"%FF", "\xEF\xBF\xBD"}, {"%C3%A9", "\xC3\xA9"}, {"%E2%80%A8", "\xE2\x80\xA8"},
        {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is not UTF-8
    };
    for (const auto& c : cases) EXPECT_EQ(percent_decode_lossy(c.in), c.out) << c.in;
}

TEST(BrotliDecompress, TruncatedOrTrailingBytesAreNothing) {
    auto good = compress(std::string(20000, 'x') + "end");
    EXPECT_EQ(brotli_decompress(good)->size(), 20003u);
    auto cut = good;
    cut.resize(cut.size() - 1);
    EXPECT_FALSE(brotli_decompress(cut).has_value());
    auto trailing = good;
    trailing.push_back(0);
    EXPECT_FALSE(brotli_decompress(trailing).has_value());
    // Empty input is a failure and not an empty file: even an empty file has a stream of at least
    // one byte.
    EXPECT_FALSE(brotli_decompress({}).has_value());
}

TEST(BrotliDecompress, LargeFileThroughSmallBuffers) {
    // Random-looking bytes, so that the stored stream spans many input buffers.
    std::string plain;
    // A fixed seed and unsigned arithmetic, which wraps by definition, give the same bytes on
    // every run.
    std::uint32_t x = 12345;
    for (int i = 0; i < 300000; ++i) {
        x = x * 1103515245u + 12345u;
        // Keeps six bits, values 0 to 63, so 300,000 bytes carry about 225,000 bytes of content
        // and cannot shrink to a few buffers.
        plain += static_cast<char>((x >> 16) & 0x3F);
    }
    auto stored = compress(plain);
    // Guards the premise of the test: at 12,288 bytes or less, the stream would no longer be sure
    // to span many buffers.
    EXPECT_GT(stored.size(), 3u * 4096u);
    EXPECT_EQ(brotli_decompress(stored), plain);
}

}  // namespace
}  // namespace kv::assets
