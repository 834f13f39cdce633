#include "device/ffi/imobile/loader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "device/ffi/imobile/backend.h"
#include "device/ffi/imobile/protocol.h"
#include "mock/imobile/fake_env.h"
#include "support/support.h"

namespace kv::imobile {
namespace {

namespace fs = std::filesystem;
using test::install_fake;
using test::PlistBeside;

// A temporary tree "<root>/bin" (the program folder) below "<root>".
struct Tree {
    test::TempDir dir;
    fs::path root() const { return dir.path(); }
    fs::path bin() const { return dir.path() / "bin"; }
    Tree() { fs::create_directories(bin()); }
};

enum class Outcome { FromProgramFolder, FromFolderAbove, FromSystem, Fails };

struct LoaderCase {
    const char* name;
    std::function<void(const Tree&)> arrange;
    Outcome outcome;
    // For failures: the text the error must equal, given the tree.
    std::function<std::string(const Tree&)> error = nullptr;
    // For the system case: a soname that does not exist takes the system away.
    bool no_system = false;
};

// Which copy answered: each fake copy keeps its own scenario, so a scenario
// set through one copy is seen only by a table loaded from that copy.
bool served_by(const ImobileApi& api, const fs::path& file) {
    void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) return false;
    auto* probe = reinterpret_cast<kvfake_counter_fn>(dlsym(h, "kvfake_counter"));
    dlclose(h);
    auto mine = api.imobile_library->symbol("kvfake_counter");
    return probe && mine && reinterpret_cast<void*>(probe) == *mine;
}

// The library's TLS goodbye to a phone that already hung up is a write into
// a closed socket: with the default SIGPIPE action that ends the program.
// A failed load changes nothing.
TEST(ImobileLoader, ALoadedLibraryLeavesSigpipeIgnoredAndAFailedLoadLeavesItAlone) {
    struct sigaction saved {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &saved), 0);
    auto current = [] {
        struct sigaction now {};
        ::sigaction(SIGPIPE, nullptr, &now);
        return now.sa_handler;
    };
    ::signal(SIGPIPE, SIG_DFL);
    {
        Tree tree;
        ImobileSearch search{tree.bin()};
        search.system_imobile_soname = "libkv-no-such-imobiledevice.so.6";
        ASSERT_FALSE(load_imobile_api(search));
        EXPECT_EQ(current(), SIG_DFL);
    }
    {
        Tree tree;
        install_fake(tree.bin());
        auto api = load_imobile_api(ImobileSearch{tree.bin()});
        ASSERT_TRUE(api) << api.error().display();
        EXPECT_EQ(current(), SIG_IGN);
    }
    ::sigaction(SIGPIPE, &saved, nullptr);
}

TEST(ImobileLoader, FindsTheLibraryWhereTheSearchSaysAndFailsWithTheTextsOtherwise) {
    const std::vector<LoaderCase> cases = {
        {"beside the program", [](const Tree& t) { install_fake(t.bin()); },
         Outcome::FromProgramFolder},
        {"only in the folder above", [](const Tree& t) { install_fake(t.root()); },
         Outcome::FromFolderAbove},
        {"in both folders the program's copy wins",
         [](const Tree& t) {
             install_fake(t.bin());
             install_fake(t.root());
         },
         Outcome::FromProgramFolder},
        {"a folder named like the library is skipped",
         [](const Tree& t) {
             fs::create_directories(t.bin() / kImobileLibraryName);
             install_fake(t.root());
         },
         Outcome::FromFolderAbove},
        {"libplist missing beside the chosen file",
         [](const Tree& t) { install_fake(t.root(), PlistBeside::None); }, Outcome::Fails,
         [](const Tree& t) {
             const std::string p = (t.root() / kPlistLibraryName).string();
             return "LoadLibrary(" + p + ") failed: " + p +
                    ": cannot open shared object file: No such file or directory";
         }},
        {"a build without the first function",
         [](const Tree& t) {
             install_fake(t.bin(), PlistBeside::Link, KV_FAKE_IMOBILE_NOLIST_LIB);
         },
         Outcome::Fails,
         [](const Tree& t) {
             return "GetProcAddress(idevice_get_device_list_extended): " +
                    (t.bin() / kImobileLibraryName).string() +
                    ": undefined symbol: idevice_get_device_list_extended";
         }},
        {"nothing in either folder: the system's library", [](const Tree&) {}, Outcome::FromSystem},
        {"nothing anywhere", [](const Tree&) {}, Outcome::Fails,
         [](const Tree& t) {
             return "libimobiledevice-1.0.so.6 not found near " + t.bin().string() +
                    " — see Docs/build/libimobiledevice-windows.md";
         },
         true},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tree tree;
        c.arrange(tree);
        ImobileSearch search{tree.bin()};
        if (c.no_system) search.system_imobile_soname = "libkv-no-such-imobiledevice.so.6";
        test::LogCapture logs;
        auto api = load_imobile_api(search);
        if (c.outcome == Outcome::Fails) {
            ASSERT_FALSE(api);
            EXPECT_EQ(api.error().kind, DeviceError::Kind::Ffi);
            EXPECT_EQ(api.error().text, c.error(tree));
            continue;
        }
        ASSERT_TRUE(api) << api.error().display();
        const auto lines = logs.with_message("loading libimobiledevice DLL");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].target, kLogTarget);
        EXPECT_EQ(lines[0].level, log::Level::Debug);
        switch (c.outcome) {
            case Outcome::FromProgramFolder:
                EXPECT_EQ(*lines[0].field("path"), (tree.bin() / kImobileLibraryName).string());
                EXPECT_TRUE(served_by(*api, tree.bin() / kImobileLibraryName));
                EXPECT_EQ(api->plist_library->name(), (tree.bin() / kPlistLibraryName).string());
                break;
            case Outcome::FromFolderAbove:
                EXPECT_EQ(*lines[0].field("path"), (tree.root() / kImobileLibraryName).string());
                EXPECT_TRUE(served_by(*api, tree.root() / kImobileLibraryName));
                // libplist comes from the folder the library was found in.
                EXPECT_EQ(api->plist_library->name(), (tree.root() / kPlistLibraryName).string());
                break;
            case Outcome::FromSystem:
                EXPECT_EQ(*lines[0].field("path"), kImobileLibraryName);
                EXPECT_EQ(api->imobile_library->name(), kImobileLibraryName);
                EXPECT_FALSE(api->imobile_library->symbol("kvfake_counter"));  // the real one
                break;
            case Outcome::Fails:
                break;
        }
        // Every entry of the table is filled.
        EXPECT_NE(api->idevice_get_device_list_extended, nullptr);
        EXPECT_NE(api->afc_file_close, nullptr);
        EXPECT_NE(api->plist_free, nullptr);
        EXPECT_NE(api->free, nullptr);
    }
}

TEST(ImobileLoader, FromAFolderLibimobiledeviceUsesTheFoldersLibplistNotASecondCopy) {
    Tree tree;
    // A copy (not a link) of libplist: another file, so a second object would
    // be loaded if libimobiledevice found its libplist elsewhere.
    install_fake(tree.bin(), PlistBeside::Copy);
    auto api = load_imobile_api(ImobileSearch{tree.bin()});
    ASSERT_TRUE(api) << api.error().display();
    // The fake builds its dictionaries with the libplist it is bound to; the
    // table's plist_free must be that same library's.
    auto bound = api->imobile_library->symbol("plist_free");
    ASSERT_TRUE(bound);
    EXPECT_EQ(*bound, reinterpret_cast<void*>(api->plist_free));
}

TEST(ImobileLoader, ACandidateOtherUsersCouldReplaceIsPassedOver) {
    Tree tree;
    install_fake(tree.bin());
    install_fake(tree.root());
    fs::permissions(tree.bin(), fs::perms::others_write, fs::perm_options::add);
    test::LogCapture logs;
    auto api = load_imobile_api(ImobileSearch{tree.bin()});
    ASSERT_TRUE(api) << api.error().display();
    EXPECT_TRUE(served_by(*api, tree.root() / kImobileLibraryName));
    EXPECT_EQ(logs.count("ignoring libimobiledevice candidate writable by other users"), 1u);
}

TEST(ImobileLoader, TheCandidatesAreTheProgramFolderThenTheFolderAbove) {
    EXPECT_EQ(imobile_candidates("/opt/kv/bin"),
              (std::vector<fs::path>{"/opt/kv/bin/libimobiledevice-1.0.so.6",
                                     "/opt/kv/libimobiledevice-1.0.so.6"}));
    // The root has no parent: the second candidate is the first again.
    EXPECT_EQ(imobile_candidates("/"),
              (std::vector<fs::path>{"/libimobiledevice-1.0.so.6", "/libimobiledevice-1.0.so.6"}));
}

TEST(ImobileLoader, TheRealLibraryWithoutUsbmuxdListsNoDeviceAndNoError) {
    Tree tree;  // empty program folder: the system's library by soname
    auto api = load_imobile_api(ImobileSearch{tree.bin()});
    ASSERT_TRUE(api) << api.error().display();
    ASSERT_FALSE(api->imobile_library->symbol("kvfake_counter"));
    auto devices = imobile_list_devices(*api);
    ASSERT_TRUE(devices) << devices.error().display();
    EXPECT_TRUE(devices->empty());
}

TEST(ImobileLoader, TheRunningProgramsSearchFallsBackToTheSystemLibrary) {
    // The test executable's folder holds no library: the system's answers.
    auto api = load_imobile_api();
    ASSERT_TRUE(api) << api.error().display();
    EXPECT_EQ(api->imobile_library->name(), kImobileLibraryName);
}

TEST(ImobileBackend, NameAndDescriptionAreLibimobiledeviceWhateverWasLoaded) {
    test::FakeImobile fake;
    ImobileBackend backend(fake.shared_api());
    EXPECT_EQ(backend.name(), "libimobiledevice");
    EXPECT_EQ(backend.description(), "libimobiledevice");
    EXPECT_TRUE(backend.refresh_device_list("anything"));
    auto system = make_imobile_backend(ImobileSearch{fake.root() / "nowhere"});
    ASSERT_TRUE(system) << system.error().display();
    EXPECT_EQ((*system)->name(), "libimobiledevice");
    EXPECT_EQ((*system)->description(), "libimobiledevice");
}

}  // namespace
}  // namespace kv::imobile
