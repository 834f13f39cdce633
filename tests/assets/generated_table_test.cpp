// The asset table compiled into this build, against the page folder it was
// generated from; and the generator's refusals.
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "assets/asset_table.h"
#include "assets/serve.h"
#include "lib/process_support.h"
#include "support/support.h"

namespace kv::assets {
namespace {

namespace fs = std::filesystem;

// Holds the asset table linked into this binary against the files under KV_PAGE_DIST, then runs
// the generator in Node on small folders made for each case. The table tests start from
// embedded_asset_table() and check keys, bytes, the references inside HTML and CSS, and the script
// hashes. The generator tests write a folder, call generate(), and judge the run by its exit
// status, its error text and the output file. Files are read and written in binary, so that
// comparisons are byte for byte; one that cannot be opened reads as an empty string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::set<std::string> built_keys() {
    std::set<std::string> out;
    // Directories are skipped, and each file's path below the folder gets a leading "/":
    // assets/x.js becomes "/assets/x.js". generic_string() gives forward slashes on every
    // platform, as the table's keys have.
    for (auto& e : fs::recursive_directory_iterator(KV_PAGE_DIST))
        if (e.is_regular_file())
            out.insert("/" + fs::relative(e.path(), KV_PAGE_DIST).generic_string());
    return out;
}

// Gives a Content-Security-Policy hash source, single quotes included: 'sha256-' followed by the
// padded base64 of the raw digest, not of its hex text.
std::string sha256_csp(const std::string& bytes) {
    GChecksum* c = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(c, reinterpret_cast<const guchar*>(bytes.data()),
                      static_cast<gssize>(bytes.size()));
    guint8 digest[32];
    // Read and written by GLib: the room in the buffer going in, the bytes filled coming out, 32
    // for SHA-256.
    gsize len = sizeof digest;
    g_checksum_get_digest(c, digest, &len);
    g_checksum_free(c);
    gchar* b64 = g_base64_encode(digest, len);
    std::string out = std::string("'sha256-") + b64 + "'";
    g_free(b64);
    return out;
}

TEST(GeneratedTable, EveryBuiltFileIsAnEntryByteForByte) {
    auto table = embedded_asset_table();
    auto keys = table->keys();
    std::set<std::string> table_keys(keys.begin(), keys.end());
    EXPECT_EQ(table_keys, built_keys());
    // Checked on the keys as the table returns them, because the set above sorts whatever it is
    // given.
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    for (auto key : keys) {
        auto plain = table->lookup(key);
        ASSERT_TRUE(plain.has_value()) << key;
        // The leading "/" has to go: joining a path with an absolute one drops the left side, so
        // the folder would be lost.
        EXPECT_EQ(*plain, read_file(fs::path(KV_PAGE_DIST) / std::string(key.substr(1)))) << key;
    }
    for (const auto& e : embedded_entries()) EXPECT_EQ(e.plain_size, table->lookup(e.key)->size());
}

TEST(GeneratedTable, KeysMatchThePattern) {
    // The eight characters before the extension are the hash part. "/assets/index-AAAAAAAA.js"
    // matches; "index-AAAA.js" is too short, and in "index-AAAAAAAA.js.map" a second extension
    // follows.
    const std::regex pattern(
        R"(^/index\.html$|^/assets/[A-Za-z0-9._-]+-[A-Za-z0-9_-]{8}\.[A-Za-z0-9]+$)");
    for (auto key : embedded_asset_table()->keys())
        EXPECT_TRUE(std::regex_match(std::string(key), pattern)) << key;
}

TEST(GeneratedTable, EveryReferenceOfThePageResolves) {
    auto table = embedded_asset_table();
    auto index = *table->lookup("/index.html");
    EXPECT_EQ(index.find("<style"), std::string::npos);
    // The raw string needs its own delimiter, since the pattern contains a parenthesis followed by
    // a quote, which would end a plain one. Group 1 is the address between the quotes.
    const std::regex attr(R"re((?:src|href)\s*=\s*"([^"]+)")re");
    int refs = 0;
    for (std::sregex_iterator it(index.begin(), index.end(), attr), end; it != end; ++it) {
        std::string ref = (*it)[1];
        ++refs;
        // An unknown path is answered with the entry page and status 200, so only the returned key
        // shows that the referenced file itself was found.
        EXPECT_EQ(serve_asset(*table, ref).key, ref) << ref;
        EXPECT_TRUE(table->lookup(ref).has_value()) << ref;
    }
    EXPECT_GE(refs, 2);  // the script and the stylesheet at least
    const std::regex url(R"re(url\(\s*["']?([^"')]+)["']?\s*\))re");
    for (auto key : table->keys()) {
        if (!std::string(key).ends_with(".css")) continue;
        auto css = *table->lookup(key);
        for (std::sregex_iterator it(css.begin(), css.end(), url), end; it != end; ++it) {
            std::string ref = (*it)[1];
            // A data: address carries its content within itself and needs no entry.
            if (ref.rfind("data:", 0) == 0) continue;
            // A relative address is looked up by its last part: "./font-DDDDDDDD.woff2" becomes
            // "/assets/font-DDDDDDDD.woff2". With no slash in it, npos + 1 wraps to 0 and the
            // whole name is kept.
            if (ref.front() != '/') ref = "/assets/" + ref.substr(ref.rfind('/') + 1);
            EXPECT_TRUE(table->lookup(ref).has_value()) << key << " -> " << ref;
        }
    }
}

TEST(GeneratedTable, ScriptHashesAreThoseOfTheServedScripts) {
    auto table = embedded_asset_table();
    std::vector<std::string> expected;
    for (auto key : table->keys())
        if (std::string(key).ends_with(".js")) expected.push_back(sha256_csp(*table->lookup(key)));
    auto hashes = table->script_hashes();
    ASSERT_EQ(hashes.size(), expected.size());
    ASSERT_FALSE(expected.empty());
    // Compared by position, so the table must list its hashes in the order of its script keys.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(hashes[i], expected[i]);
        // 1 quote, 7 characters of "sha256-", 44 of base64 for 32 bytes, and 1 quote make 53.
        EXPECT_EQ(hashes[i].size(), 53u);
    }
}

struct GeneratorRun {
    int status;
    std::string err;
};

GeneratorRun generate(const fs::path& dist, const fs::path& out) {
    auto r = test::run_process(KV_NODE_BIN, {KV_PAGE_GENERATOR, dist.string(), out.string()}, {});
    return {r.exit_status, r.err};
}

void write(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of the statement, so the generator started later
    // finds the whole file.
    std::ofstream(p, std::ios::binary) << s;
}

TEST(Generator, RefusesWhatMustNotBeShipped) {
    const std::string good_index =
        "<!doctype html><html><head><script type=\"module\" crossorigin "
        "src=\"/assets/index-AAAAAAAA.js\"></script></head><body><div "
        "id=\"root\"></div></body></html>";
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> files;
        std::string message;  // empty: accepted
    } cases[] = {
        {"good", {{"index.html", good_index}, {"assets/index-AAAAAAAA.js", "1"}}, ""},
        {"source map",
         {{"index.html", good_index}, {"assets/index-AAAAAAAA.js", "1"},
          {"assets/index-AAAAAAAA.js.map", "{}"}},
         "source map"},
        {"map comment",
         {{"index.html", good_index},
          {"assets/index-AAAAAAAA.js", "1\n//# sourceMappingURL=index.js.map\n"}},
         "source map"},
        {"inline script",
         {{"index.html", "<html><script>alert(1)</script></html>"},
          {"assets/index-AAAAAAAA.js", "1"}},
         "inline script"},
        {"inline style",
         {{"index.html", "<html><style>body{}</style></html>"}}, "inline style"},
        {"style attribute",
         {{"index.html", "<html><body style=\"color:red\"></body></html>"}}, "inline style"},
        {"handler", {{"index.html", "<html><body onload=\"x()\"></body></html>"}}, "event handler"},
        {"short hash", {{"index.html", good_index}, {"assets/index-AAAA.js", "1"}}, "pattern"},
        {"outside assets", {{"index.html", good_index}, {"robots.txt", "x"}}, "pattern"},
        {"no index", {{"assets/index-AAAAAAAA.js", "1"}}, "no index.html"},
    };
    test::TempDir tmp;
    for (const auto& c : cases) {
        // Each case has a folder of its own, so no file of an earlier case can cause a refusal,
        // and the output lies beside dist rather than in it.
        auto dist = tmp.path() / c.name / "dist";
        for (const auto& [rel, body] : c.files) write(dist / rel, body);
        auto out = tmp.path() / c.name / "out.cpp";
        auto r = generate(dist, out);
        if (c.message.empty()) {
            EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
            EXPECT_TRUE(fs::exists(out)) << c.name;
        } else {
            EXPECT_EQ(r.status, 1) << c.name;
            // The text is checked as well as the status, so that a run failing for some other
            // reason does not pass for the expected refusal.
            EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
            EXPECT_FALSE(fs::exists(out)) << c.name;
        }
    }
}

TEST(Generator, OutputIsDeterministic) {
    test::TempDir tmp;
    auto a = tmp.path() / "a.cpp";
    auto b = tmp.path() / "b.cpp";
    ASSERT_EQ(generate(KV_PAGE_DIST, a).status, 0);
    ASSERT_EQ(generate(KV_PAGE_DIST, b).status, 0);
    EXPECT_EQ(read_file(a), read_file(b));
    // Two empty or missing files would also compare equal; this shows that a table was really
    // written.
    EXPECT_NE(read_file(a).find("\"/index.html\""), std::string::npos);
}

}  // namespace
}  // namespace kv::assets
