// A loaded shared library and the lookup of its symbols by name.
//
// Ownership: a `DynamicLibrary` owns its handle; the library is released when
// the last owner goes away (the real implementation calls dlclose). Symbols
// looked up from it are valid only while it lives, so whoever keeps a symbol
// keeps the library too.
//
// Threads: lookups may run concurrently from any thread.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/expected.h"

namespace kv {

class DynamicLibrary {
  public:
    virtual ~DynamicLibrary() = default;
    // The symbol's address, or the loader's text when the name is not there.
    virtual Expected<void*, std::string> symbol(const std::string& name) const = 0;
    // The name or path the library was opened with.
    virtual const std::string& name() const = 0;
};

// Opens a library: a path containing "/" is loaded from that file, a bare name
// through the system's default search (sonames, ld.so.cache). Every symbol is
// bound at once and nothing is made global, so two libraries exporting the
// same names do not interfere. Failure answers the loader's text.
Expected<std::shared_ptr<DynamicLibrary>, std::string> open_dynamic_library(
    const std::string& path);

// The program's global symbol scope (the executable and everything loaded with
// it), as the libraries it loads see it. This is where the process-wide
// allocator's `free` is found, whichever allocator that is.
Expected<std::shared_ptr<DynamicLibrary>, std::string> open_program_scope();

// An in-memory library for tests: serves the symbols it was given.
class FakeDynamicLibrary : public DynamicLibrary {
  public:
    explicit FakeDynamicLibrary(std::string name, std::map<std::string, void*> symbols = {});
    Expected<void*, std::string> symbol(const std::string& name) const override;
    const std::string& name() const override { return name_; }
    void set(const std::string& symbol, void* address) { symbols_[symbol] = address; }

  private:
    std::string name_;
    std::map<std::string, void*> symbols_;
};

}  // namespace kv
