// "prefs.json" in the data folder: the only state of the preferences. Nothing
// caches the path or the record; each call reads or replaces the file.
//
// Saving writes "prefs.json.tmp" (mode 0600) completely, flushes it to the
// disk and renames it over "prefs.json", so the file is either the former
// record or the new one. Missing folders on the way are created with mode
// 0700 (the data folder holds the user's file names). Loading never writes,
// renames, deletes or creates anything.
//
// Threads: no lock guards the file; the commands that use it run on the one
// dispatcher thread and never overlap. Log target "kestrovan_lib::prefs".
#pragma once

#include <filesystem>

#include "core/expected.h"
#include "core/io_error.h"
#include "paths/data_dir.h"
#include "prefs/prefs.h"

namespace kv {

inline constexpr const char* kPrefsFileName = "prefs.json";
inline constexpr const char* kPrefsTempFileName = "prefs.json.tmp";

// The record in the file, or the defaults with one log line: DEBUG
// "prefs.json: not found, using defaults" for a missing file or folder, WARN
// "prefs.json: read failed, using defaults" when reading fails otherwise (a
// folder, pipe, socket or device in its place, content that is not UTF-8;
// nothing waits for a pipe's writer), WARN "prefs.json: parse
// failed, using defaults" when the text breaks the reading rules. Each line
// has the field `path` (shortened for the log); the warnings also `error`.
// Never fails.
Prefs load_prefs(const std::filesystem::path& path);

// Writes the record as the file's pretty form, through the sibling temporary
// file. Answers the error of the first step that failed; then "prefs.json"
// still holds its former content (the temporary file may stay behind and is
// reused by the next save).
Expected<void, IoError> save_prefs(const std::filesystem::path& path, const Prefs& prefs);

// The commands' bodies. Each resolves the data folder anew (a data folder
// the system no longer reports is a fatal error) and logs its entry line
// first: DEBUG "prefs_get IPC invoked" / "prefs_set IPC invoked".
Prefs prefs_get(const DataDirEnvironment& env);
// The display text of the file-system error on failure.
Expected<void, std::string> prefs_set(const DataDirEnvironment& env, const Prefs& prefs);

}  // namespace kv
