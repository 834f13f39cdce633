// The program's command line. The program takes no options of its own; only
// the automation build (see platform/gtk/automation.h) takes two, for
// end-to-end tests:
//   --automation   WebKitWebDriver may drive the window
//   --volume DIR   DIR is listed as a mounted removable volume (repeatable),
//                  as the headless driver's option of that name does; with at
//                  least one, the system's own removable volumes are not used
// Anything else on the line is left alone. Pure function; thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/expected.h"

namespace kv {

struct ProgramArgs {
    bool automation = false;
    std::vector<std::filesystem::path> volumes;
};

// `args` without the program's name. Fails with the text the program prints
// (after "kestrovan: ") before it ends with status 2: "automation is not part
// of this program" and "--volume is not part of this program" outside the
// automation build, "--volume needs a folder" when none follows it.
Expected<ProgramArgs, std::string> read_program_args(const std::vector<std::string>& args,
                                                     bool automation_build);

}  // namespace kv
