// kestrovan-convert LIMIT_BYTES QUALITY PARENT_PID: the program's converter
// process. It converts the HEIC on descriptor 3 into the JPEG file on
// descriptor 4 and reports the outcome on descriptor 5, within a memory
// limit it sets before reading anything (codec/converter_process.h). It is
// started by the program for each conversion, never by hand.
//
// The allocator's entry points are wrapped here, in the executable, so that
// every library loaded into the process calls them: an allocation the limit
// refuses is noted, however the library that asked reports it afterwards
// (libde265 answers a failed picture allocation as a decoding error of no
// particular kind, and waits forever for a worker thread it could not
// start). The allocator and the threads stay glibc's own.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stddef.h>

#include <atomic>

#include "codec/converter_process.h"

#ifndef KV_CONVERTER_UNLIMITED

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);
}

namespace {

std::atomic<bool> allocation_refused{false};

void* noted(void* p, size_t size) {
    if (!p && size != 0) allocation_refused.store(true, std::memory_order_relaxed);
    return p;
}

bool any_allocation_refused() {
    return allocation_refused.load(std::memory_order_relaxed);
}

}  // namespace

extern "C" {
void* malloc(size_t size) {
    return noted(__libc_malloc(size), size);
}
void* calloc(size_t count, size_t size) {
    return noted(__libc_calloc(count, size), count * size);
}
void* realloc(void* p, size_t size) {
    return noted(__libc_realloc(p, size), size);
}
void free(void* p) {
    __libc_free(p);
}
void* memalign(size_t alignment, size_t size) {
    return noted(__libc_memalign(alignment, size), size);
}
void* aligned_alloc(size_t alignment, size_t size) {
    return noted(__libc_memalign(alignment, size), size);
}
// A thread whose stack cannot be had is refused memory as well. The thread
// library answers EAGAIN both for that and for the limit on processes or
// threads; the latter is no fault of the photo's and ends the conversion
// at once with its own reason.
int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
    if (!real) return EAGAIN;
    const int r = real(thread, attr, start, arg);
    if (r == EAGAIN || r == ENOMEM) {
        if (r == EAGAIN && kv::thread_stack_available(attr)) kv::report_thread_limit_and_exit(r);
        allocation_refused.store(true, std::memory_order_relaxed);
    }
    return r;
}
int posix_memalign(void** out, size_t alignment, size_t size) {
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* p = noted(__libc_memalign(alignment, size), size);
    if (!p && size != 0) return ENOMEM;
    *out = p;
    return 0;
}
}

int main(int argc, char** argv) {
    return kv::converter_process_main(argc, argv, any_allocation_refused);
}

#else

// The sanitizers bring allocators of their own, and no limit is set.
int main(int argc, char** argv) {
    return kv::converter_process_main(argc, argv, nullptr);
}

#endif
