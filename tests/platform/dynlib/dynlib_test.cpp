/*
 * Exercises the wrapper around the system loader: opening by bare name or by path, symbol lookup,
 * error texts, and unloading once the owner is destroyed. Real libraries are loaded, so the
 * machine needs libm.so.6 and libplist-2.0.so.3, and the build must define KV_FAKE_IMOBILE_LIB as
 * the path of a library file. The last test needs no loader, as its symbols come from a table.
 */
#include "platform/dynlib/dynlib.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "support/support.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

TEST(DynamicLibrary, ABareNameIsFoundThroughTheSystemSearchAndItsSymbolsResolve) {
    auto lib = open_dynamic_library("libm.so.6");
    ASSERT_TRUE(lib) << lib.error();
    auto cosine = (*lib)->symbol("cos");
    ASSERT_TRUE(cosine) << cosine.error();
    // The lookup gives an untyped address, so the cast must match the real signature of cos.
    auto fn = reinterpret_cast<double (*)(double)>(*cosine);
    EXPECT_DOUBLE_EQ(fn(0.0), 1.0);
    EXPECT_EQ((*lib)->name(), "libm.so.6");
}

TEST(DynamicLibrary, AMissingFileAnswersTheLoadersTextNamingIt) {
    test::TempDir dir;
    const std::string path = (dir / "libnothing.so.1").string();
    auto lib = open_dynamic_library(path);
    ASSERT_FALSE(lib);
    EXPECT_NE(lib.error().find(path), std::string::npos) << lib.error();
}

TEST(DynamicLibrary, AMissingSymbolAnswersTheLoadersTextNamingIt) {
    auto lib = open_dynamic_library("libm.so.6");
    ASSERT_TRUE(lib);
    auto sym = (*lib)->symbol("kv_no_such_function");
    ASSERT_FALSE(sym);
    EXPECT_NE(sym.error().find("kv_no_such_function"), std::string::npos) << sym.error();
}

TEST(DynamicLibrary, TheLibraryIsUnloadedWhenItsLastOwnerGoesAway) {
    test::TempDir dir;
    // A private copy of a plain C library: a separate object that nothing
    // else in the process holds.
    void* sys = dlopen("libplist-2.0.so.3", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(sys, nullptr);
    link_map* map = nullptr;
    dlinfo(sys, RTLD_DI_LINKMAP, &map);
    const fs::path copy = dir / "libkvcopy.so";
    // The link map holds the path the loader found, and canonical resolves links in it. It is read
    // before dlclose because the map belongs to the loaded object.
    fs::copy_file(fs::canonical(map->l_name), copy);
    dlclose(sys);
    {
        auto lib = open_dynamic_library(copy.string());
        ASSERT_TRUE(lib) << lib.error();
        // RTLD_NOLOAD loads nothing and answers a handle only if the object is already in the
        // process. That handle adds a reference, so without the dlclose below the copy would stay
        // loaded and the last check would fail.
        void* again = dlopen(copy.c_str(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(again, nullptr);  // loaded while owned
        dlclose(again);
    }
    EXPECT_EQ(dlopen(copy.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST(DynamicLibrary, TwoCopiesOfOneLibraryFromDifferentFilesStaySeparate) {
    test::TempDir dir;
    // Two files are needed: the loader recognises a file it already has loaded and would give the
    // same object for both opens.
    fs::copy_file(KV_FAKE_IMOBILE_LIB, dir / "a.so");
    fs::copy_file(KV_FAKE_IMOBILE_LIB, dir / "b.so");
    auto a = open_dynamic_library((dir / "a.so").string());
    auto b = open_dynamic_library((dir / "b.so").string());
    ASSERT_TRUE(a && b);
    // Loaded without making their names global: each answers its own symbol.
    EXPECT_NE(*(*a)->symbol("kvfake_set_scenario"), *(*b)->symbol("kvfake_set_scenario"));
}

TEST(DynamicLibrary, TheProgramScopeAnswersTheAllocatorTheProgramItselfUses) {
    auto scope = open_program_scope();
    ASSERT_TRUE(scope) << scope.error();
    auto f = (*scope)->symbol("free");
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(*f, reinterpret_cast<void*>(&::free));
}

TEST(FakeDynamicLibrary, ServesTheSymbolsItWasGivenAndNamesTheMissingOnes) {
    int x = 0;
    // The address of x is just a recognisable value; nothing is called through it.
    FakeDynamicLibrary lib("fake.so", {{"x", &x}});
    EXPECT_EQ(*lib.symbol("x"), &x);
    auto missing = lib.symbol("y");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "fake.so: undefined symbol: y");
}

}  // namespace
}  // namespace kv
