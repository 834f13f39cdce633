// The program entry: all of start-up happens in `run`, which opens the
// window. The program takes no options; in particular it refuses to be
// driven by automation. Only the automation program (kestrovan-automation,
// the same entry built for end-to-end tests) takes the two options of
// lib/program_args.h.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "lib/program_args.h"
#include "lib/startup.h"
#include "platform/gtk/automation.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/volumes/folder_volume_source.h"

int main(int argc, char** argv) {
    const std::vector<std::string> line(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto args = kv::read_program_args(line, kv::gtk::automation_built());
    if (!args) {
        std::fprintf(stderr, "kestrovan: %s\n", args.error().c_str());
        return 2;
    }
    kv::gtk::GtkShell shell;
    kv::StartupOptions options;
    if (args->automation) shell.allow_automation();
    if (!args->volumes.empty())
        options.volume_source = std::make_shared<kv::FolderVolumeSource>(args->volumes);
    return kv::run(shell, std::move(options));
}
