/*
 * Scans the arguments once from left to right, collecting the automation options and failing at
 * the first that is not allowed or lacks its folder.
 */
#include "lib/program_args.h"

namespace kv {

Expected<ProgramArgs, std::string> read_program_args(const std::vector<std::string>& args,
                                                     bool automation_build) {
    ProgramArgs out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--automation") {
            if (!automation_build) return fail(std::string("automation is not part of this program"));
            out.automation = true;
        } else if (a == "--volume") {
            if (!automation_build) return fail(std::string("--volume is not part of this program"));
            if (i + 1 >= args.size() || args[i + 1].empty())
                return fail(std::string("--volume needs a folder"));
            // Consumes the folder too: in "--volume --automation" the second word is taken as a
            // folder.
            out.volumes.emplace_back(args[++i]);
        }
    }
    return out;
}

}  // namespace kv
