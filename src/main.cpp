// The program entry: all of start-up happens in `run`.
#include <cstdio>

#include "lib/startup.h"

namespace {

// Until the desktop window is part of the build, the shell cannot start; the
// program still goes through every start-up step before it says so.
class NoWindowShell final : public kv::shell::Shell {
  public:
    kv::Expected<int, std::string> run(kv::shell::Builder,
                                       std::shared_ptr<const kv::AppContext>) override {
        return kv::fail(std::string(
            "the desktop window is not part of this build yet (use tools/kestrovan-headless to "
            "drive the back-end)"));
    }
    void second_instance() override {}
};

}  // namespace

int main() {
    NoWindowShell shell;
    return kv::run(shell);
}
