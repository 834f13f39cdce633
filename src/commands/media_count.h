// Counting the photos and videos in a folder tree of the local disk (the
// `count_media_in_folder` command) and the folder test it shares with
// `open_folder`.
//
// The walk follows no symbolic link below the given folder, stays on the
// file system the folder lies on, and enters no folder twice, so a tree looped
// by links or bind mounts still ends. Unreadable entries and folders inside
// are skipped without a message. Runs on the caller's thread, takes no lock.
#pragma once

#include <string>

#include "commands/records.h"
#include "core/expected.h"

namespace kv {

// The path names an existing folder; links are followed (a link to a folder
// passes), a path whose attributes cannot be read is no folder.
bool is_existing_folder(const std::string& path);

// "not a directory: {path}" for anything but an existing folder; the
// system's error text when the folder itself cannot be listed.
Expected<MediaCount, std::string> count_media_in_folder(const std::string& path);

}  // namespace kv
