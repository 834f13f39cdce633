/*
 * Checks how a package's state is found, first from dpkg's status text and, where there is no such
 * database, from the presence of a runnable program. The parser is fed stanzas built in memory,
 * while the tests of the whole source use files in temporary folders, so the computer's own
 * packages never affect the result. A missing database and an unreadable one are kept apart: the
 * first leads to the program search, the second is an error.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/pkgstatus/package_status.h"
#include "support/support.h"

namespace kv::pkgstatus {
namespace {

using StateOrError = Expected<PackageState, std::string>;

// The closing blank line ends the stanza, so results can simply be joined into a larger file. The
// description has continuation lines, which begin with a space and must not be taken for fields or
// for the end of the stanza.
std::string stanza(const std::string& package, const std::string& status,
                   const std::string& arch = "amd64") {
    return "Package: " + package + "\nStatus: " + status +
           "\nPriority: optional\nSection: utils\nArchitecture: " + arch +
           "\nDescription: something\n multi-line text\n .\n more\n\n";
}

TEST(DpkgStatus, TheStatusWordOfThePackagesStanzaDecides) {
    struct Case {
        std::string file;
        PackageState expected;
    };
    // Both neighbours are installed and contain the name asked for, so a match on part of a name
    // would wrongly report Installed when the package itself is absent.
    const std::string other = stanza("libusbmuxd6", "install ok installed") +
                              stanza("usbmuxd-extra", "install ok installed");
    // A status holds the wanted action, an error flag and the state. The wanted action does not
    // matter for an installed package, so "hold ok installed" is Installed, but the flag does:
    // "install reinstreq installed" is only Partial. Config files left after removal count as
    // NotInstalled, and a status that cannot be understood as Partial.
    const std::vector<Case> cases = {
        {other + stanza("usbmuxd", "install ok installed"), PackageState::Installed},
        {other + stanza("usbmuxd", "hold ok installed"), PackageState::Installed},
        {other, PackageState::NotInstalled},
        {"", PackageState::NotInstalled},
        {stanza("usbmuxd", "deinstall ok config-files"), PackageState::NotInstalled},
        {stanza("usbmuxd", "purge ok not-installed"), PackageState::NotInstalled},
        {stanza("usbmuxd", "install reinstreq half-installed"), PackageState::Partial},
        {stanza("usbmuxd", "install ok unpacked"), PackageState::Partial},
        {stanza("usbmuxd", "install ok half-configured"), PackageState::Partial},
        {stanza("usbmuxd", "install ok triggers-pending"), PackageState::Partial},
        {stanza("usbmuxd", "install ok triggers-awaited"), PackageState::Partial},
        {stanza("usbmuxd", "install reinstreq installed"), PackageState::Partial},
        {stanza("usbmuxd", "garbled"), PackageState::Partial},
        // One stanza per architecture: the most installed one counts.
        {stanza("usbmuxd", "deinstall ok config-files", "i386") +
             stanza("usbmuxd", "install ok installed"),
         PackageState::Installed},
        // Last stanza without a blank line after it; field names in any case.
        {"package: usbmuxd\nstatus: install ok installed", PackageState::Installed},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_dpkg_status(c.file, "usbmuxd"), c.expected) << c.file;
}

TEST(DpkgStatus, ReadsTheStatusFileAtItsGivenPath) {
    test::TempDir dir;
    test::write_file(dir / "status", stanza("usbmuxd", "install ok unpacked"));
    // With no program folders given, the answer can only come from the status file.
    DpkgPackageStatus source(dir / "status", {});
    EXPECT_EQ(source.state("usbmuxd", "usbmuxd"), StateOrError(PackageState::Partial));
}

TEST(DpkgStatus, AnUnreadableStatusFileIsAnErrorWithTheSystemText) {
    test::TempDir dir;
    // A folder in the file's place fails for root too, which removing read permission would not.
    std::filesystem::create_directory(dir / "status");  // read(2) answers EISDIR
    DpkgPackageStatus source(dir / "status", {});
    const auto r = source.state("usbmuxd", "usbmuxd");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (dir / "status").string() + ": Is a directory (os error 21)");
}

TEST(DpkgStatus, WithoutAPackageDatabaseTheProgramsPresenceDecides) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "sbin");
    std::filesystem::create_directories(dir / "bin");
    // The parent folder of the status file is missing as well, which counts as having no database
    // and not as an error.
    DpkgPackageStatus source(dir / "no-dpkg" / "status", {dir / "bin", dir / "sbin"});
    EXPECT_EQ(source.state("usbmuxd", "usbmuxd"), StateOrError(PackageState::NotInstalled));

    // A file of that name that cannot be run does not count.
    test::write_file(dir / "bin" / "usbmuxd", "not a program");
    ::chmod((dir / "bin" / "usbmuxd").c_str(), 0644);
    // The same source object is asked again after each change, so an answer remembered from the
    // first call would fail the last check.
    EXPECT_EQ(source.state("usbmuxd", "usbmuxd"), StateOrError(PackageState::NotInstalled));

    // The file that cannot be run is still in "bin", which comes first in the list, so the search
    // has to go on to the next folder instead of stopping at the first matching name.
    test::write_file(dir / "sbin" / "usbmuxd", "#!/bin/sh\n");
    ::chmod((dir / "sbin" / "usbmuxd").c_str(), 0755);
    EXPECT_EQ(source.state("usbmuxd", "usbmuxd"), StateOrError(PackageState::Installed));
}

// Only membership is checked, which leaves the order and any further folders open.
TEST(DpkgStatus, StandardProgramFoldersIncludeTheSystemOnes) {
    const auto folders = standard_program_folders();
    EXPECT_NE(std::find(folders.begin(), folders.end(), "/usr/sbin"), folders.end());
    EXPECT_NE(std::find(folders.begin(), folders.end(), "/usr/bin"), folders.end());
}

}  // namespace
}  // namespace kv::pkgstatus
