// Test helpers around the fake device library: program folders holding it
// under the real file name, the loaded table, and the fake's controls.
#pragma once

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "device/ffi/imobile/loader.h"
#include "mock/imobile/fake_imobile_control.h"
#include "support/support.h"

namespace kv::test {

namespace fs = std::filesystem;

// The system's libplist (the fake links against it).
inline fs::path system_plist_path() {
    return fs::canonical(KV_SYSTEM_PLIST_LIB);
}

enum class PlistBeside { Link, Copy, None };

// Puts the fake under the real library file name into `folder`, and beside
// it libplist (a link to the system's file, a copy of it, or nothing).
inline void install_fake(const fs::path& folder, PlistBeside plist = PlistBeside::Link,
                         const char* fake = KV_FAKE_IMOBILE_LIB) {
    fs::create_directories(folder);
    fs::copy_file(fake, folder / imobile::kImobileLibraryName,
                  fs::copy_options::overwrite_existing);
    const fs::path target = folder / imobile::kPlistLibraryName;
    if (plist == PlistBeside::Link) fs::create_symlink(system_plist_path(), target);
    if (plist == PlistBeside::Copy) fs::copy_file(system_plist_path(), target);
}

// The fake's exported controls, found in the library the loader opened.
class FakeControl {
  public:
    using Hook =
        std::function<void(const std::string& call, const std::string& path, unsigned long long n)>;

    explicit FakeControl(const DynamicLibrary& lib)
        : set_scenario_(get<kvfake_set_scenario_fn>(lib, "kvfake_set_scenario")),
          last_error_(get<kvfake_last_error_fn>(lib, "kvfake_last_error")),
          counter_(get<kvfake_counter_fn>(lib, "kvfake_counter")),
          open_handles_(get<kvfake_open_handles_fn>(lib, "kvfake_open_handles")),
          call_log_(get<kvfake_call_log_fn>(lib, "kvfake_call_log")),
          set_hook_(get<kvfake_set_hook_fn>(lib, "kvfake_set_hook")) {}
    ~FakeControl() { set_hook_(nullptr, nullptr); }
    FakeControl(const FakeControl&) = delete;
    FakeControl& operator=(const FakeControl&) = delete;

    void scenario(const nlohmann::json& j) {
        if (set_scenario_(j.dump().c_str()) != 0)
            throw std::runtime_error(std::string("bad scenario: ") + last_error_());
    }
    long long counter(const std::string& name) const { return counter_(name.c_str()); }
    long long opened(const std::string& kind) const { return counter(kind + ".opened"); }
    long long released(const std::string& kind) const { return counter(kind + ".released"); }
    long long calls(const std::string& fn) const { return counter("call." + fn); }
    long long open_handles() const { return open_handles_(); }
    std::string call_log() const { return call_log_(); }
    void on_call(Hook hook) {
        hook_ = std::move(hook);
        set_hook_(hook_ ? &FakeControl::trampoline : nullptr, this);
    }

  private:
    template <class Fn>
    static Fn get(const DynamicLibrary& lib, const char* name) {
        auto sym = lib.symbol(name);
        if (!sym) throw std::runtime_error(sym.error());
        return reinterpret_cast<Fn>(*sym);
    }
    static void trampoline(void* ctx, const char* call, const char* path, unsigned long long n) {
        auto* self = static_cast<FakeControl*>(ctx);
        if (self->hook_) self->hook_(call, path, n);
    }

    kvfake_set_scenario_fn set_scenario_;
    kvfake_last_error_fn last_error_;
    kvfake_counter_fn counter_;
    kvfake_open_handles_fn open_handles_;
    kvfake_call_log_fn call_log_;
    kvfake_set_hook_fn set_hook_;
    Hook hook_;
};

// Frees of the names the library hands out, counted through the table's
// entry for `free` (the shared-library fake cannot see them).
inline std::atomic<int>& counted_frees() {
    static std::atomic<int> n{0};
    return n;
}
inline void counting_free(void* p) {
    if (p) ++counted_frees();
    std::free(p);
}

// plist_free through the table, counted, then passed to libplist's own.
inline std::atomic<int>& counted_plist_frees() {
    static std::atomic<int> n{0};
    return n;
}
inline void (*&real_plist_free())(plist_t) {
    static void (*f)(plist_t) = nullptr;
    return f;
}
inline void counting_plist_free(plist_t p) {
    if (p) ++counted_plist_frees();
    real_plist_free()(p);
}

// A program folder holding the fake, the table loaded from it (with the
// counting free), and the fake's controls.
class FakeImobile {
  public:
    FakeImobile() {
        program_dir_ = dir_.path() / "bin";
        install_fake(program_dir_);
        auto api = imobile::load_imobile_api(imobile::ImobileSearch{program_dir_});
        if (!api) throw std::runtime_error(api.error().display());
        api->free = &counting_free;
        real_plist_free() = api->plist_free;
        api->plist_free = &counting_plist_free;
        api_ = std::make_shared<const imobile::ImobileApi>(std::move(*api));
        control_ = std::make_unique<FakeControl>(*api_->imobile_library);
        counted_frees() = 0;
        counted_plist_frees() = 0;
    }
    const imobile::ImobileApi& api() const { return *api_; }
    std::shared_ptr<const imobile::ImobileApi> shared_api() const { return api_; }
    FakeControl& control() { return *control_; }
    const fs::path& root() const { return dir_.path(); }

  private:
    TempDir dir_;
    fs::path program_dir_;
    std::shared_ptr<const imobile::ImobileApi> api_;
    std::unique_ptr<FakeControl> control_;
};

}  // namespace kv::test
