// The program entry: all of start-up happens in `run`, which opens the
// window. The program takes no options; in particular it refuses to be
// driven by automation.
#include <cstdio>
#include <string_view>

#include "lib/startup.h"
#include "platform/gtk/gtk_shell.h"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--automation") {
            std::fprintf(stderr, "kestrovan: automation is not part of this program\n");
            return 2;
        }
    }
    kv::gtk::GtkShell shell;
    return kv::run(shell);
}
