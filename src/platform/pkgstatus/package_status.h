// Whether a system package is installed.
//
// The Linux source reads the package database's status file (dpkg's, whose
// path is a constructor parameter). On a system without that file it looks
// for the package's executable in the standard program folders instead.
//
// Implementations keep no state between queries and are safe to call from
// several threads at once.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"

namespace kv::pkgstatus {

enum class PackageState {
    Installed,
    NotInstalled,  // never installed, purged, or removed with only its configuration left
    Partial,       // mid-way: half-installed, unpacked, half-configured, awaiting triggers
};

class PackageStatus {
  public:
    virtual ~PackageStatus() = default;
    // The state of `package`; `executable` is the program the package
    // provides, looked for when there is no package database. Fails with the
    // system's text when the database cannot be read.
    virtual Expected<PackageState, std::string> state(std::string_view package,
                                                      std::string_view executable) = 0;
};

inline constexpr const char* kDpkgStatusPath = "/var/lib/dpkg/status";

// The folders searched when there is no package database.
std::vector<std::filesystem::path> standard_program_folders();

class DpkgPackageStatus final : public PackageStatus {
  public:
    explicit DpkgPackageStatus(
        std::filesystem::path status_file = kDpkgStatusPath,
        std::vector<std::filesystem::path> program_folders = standard_program_folders());
    Expected<PackageState, std::string> state(std::string_view package,
                                              std::string_view executable) override;

  private:
    std::filesystem::path status_file_;
    std::vector<std::filesystem::path> program_folders_;
};

// The state of `package` in the text of a dpkg status file: its stanza's
// "Status: <want> <flag> <status>" field. Without a stanza it is not
// installed; with several (one per architecture) the most installed counts.
PackageState parse_dpkg_status(std::string_view status_text, std::string_view package);

}  // namespace kv::pkgstatus
