// Opening a folder in the desktop's file manager, without waiting for it.
//
// The folder is handed over as its file:// URI, one argument and never
// through a shell, so no name (one starting with "-" included) can act as an
// option or a command. Implementations may be called from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/expected.h"

namespace kv::launcher {

class FolderLauncher {
  public:
    virtual ~FolderLauncher() = default;
    // Starts the desktop's handler for the folder and returns; the system's
    // error text when nothing could be started.
    virtual Expected<void, std::string> open_folder(const std::filesystem::path& folder) = 0;
};

// The folder's absolute file:// URI with every byte outside the URI's
// unreserved and path characters percent-encoded; the system's error text
// when the path cannot be made one.
Expected<std::string, std::string> folder_uri(const std::filesystem::path& folder);

// GIO's default handler for the URI (the desktop's file manager).
std::shared_ptr<FolderLauncher> default_folder_launcher();

}  // namespace kv::launcher
