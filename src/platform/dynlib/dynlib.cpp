/*
 * Wraps dlopen handles in shared objects that close them on destruction, and turns the loader's
 * per-thread error text into failure values. Both open functions build the same class, differing
 * in the handle and the name used in messages. The in-memory variant answers from a map instead.
 */
#include "platform/dynlib/dynlib.h"

#include <dlfcn.h>
#include <fmt/format.h>

namespace kv {
namespace {

// dlerror() keeps one message per thread; it is read right after the failing
// call on the same thread, so no lock is needed for the text itself.
std::string take_dlerror(const std::string& fallback) {
    // Reading the message also clears it, so a second call would find nothing.
    const char* e = dlerror();
    return e ? std::string(e) : fallback;
}

class PosixDynamicLibrary : public DynamicLibrary {
  public:
    PosixDynamicLibrary(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}
    ~PosixDynamicLibrary() override {
        // The loader counts opens, so a library opened twice stays loaded until both objects have
        // closed their handles.
        if (handle_) dlclose(handle_);
    }
    // A copy would close the same handle a second time.
    PosixDynamicLibrary(const PosixDynamicLibrary&) = delete;
    PosixDynamicLibrary& operator=(const PosixDynamicLibrary&) = delete;

    Expected<void*, std::string> symbol(const std::string& name) const override {
        dlerror();  // a NULL symbol is legal: only dlerror tells a missing one apart
        void* p = dlsym(handle_, name.c_str());
        if (const char* e = dlerror()) return fail(std::string(e));
        // Refusing a NULL address here means that a successful answer is never null.
        if (!p) return fail(fmt::format("{}: symbol {} is NULL", name_, name));
        return p;
    }
    const std::string& name() const override { return name_; }

  private:
    void* handle_;
    std::string name_;
};

}  // namespace

Expected<std::shared_ptr<DynamicLibrary>, std::string> open_dynamic_library(
    const std::string& path) {
    dlerror();
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) return fail(take_dlerror(fmt::format("{}: cannot open shared object", path)));
    return std::shared_ptr<DynamicLibrary>(std::make_shared<PosixDynamicLibrary>(h, path));
}

Expected<std::shared_ptr<DynamicLibrary>, std::string> open_program_scope() {
    dlerror();
    // A null file name asks for the program itself rather than a library file.
    void* h = dlopen(nullptr, RTLD_NOW);
    if (!h) return fail(take_dlerror("cannot open the program's symbol scope"));
    return std::shared_ptr<DynamicLibrary>(std::make_shared<PosixDynamicLibrary>(h, "<program>"));
}

FakeDynamicLibrary::FakeDynamicLibrary(std::string name, std::map<std::string, void*> symbols)
    : name_(std::move(name)), symbols_(std::move(symbols)) {}

Expected<void*, std::string> FakeDynamicLibrary::symbol(const std::string& name) const {
    auto it = symbols_.find(name);
    if (it == symbols_.end()) return fail(fmt::format("{}: undefined symbol: {}", name_, name));
    // A null address put in the map is answered as a success, unlike in the real class.
    return it->second;
}

}  // namespace kv
