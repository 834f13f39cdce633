// HEIC-to-JPEG conversion in a converter process: the program's own
// converter (`kestrovan-convert`) is started for each picture with
// posix_spawn, limits its own memory before it reads a byte, and does the
// conversion of codec/converter.h there. Whatever a file makes the decoder
// do, it can take no more than that process's limit: a file that needs more
// fails alone, with the program untouched.
//
// The calling process judges the file from its own boxes first and takes
// the picture's share of the decode budget for as long as the converter
// process runs; the process's limit is a fixed base plus that share, under a
// fixed ceiling, so the conversions running at once stay within the budget
// plus one base each.
//
// The converter process is handed three open files and nothing else: the
// source (read-only), the part file the caller made for the JPEG, and a pipe
// it reports its outcome on. It resolves no path of the caller's.
//
// Threads: any number of conversions may run at once on different threads;
// each waits on its own process. Every process started is gone (killed if
// need be, and reaped) when the call returns.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "codec/converter.h"
#include "codec/decode_budget.h"
#include "core/expected.h"
#include "core/unique_fd.h"

// Builds with a sanitizer: its shadow memory is private writable memory
// too, so the converter process sets no limit there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KV_CONVERTER_UNLIMITED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define KV_CONVERTER_UNLIMITED 1
#endif
#endif

namespace kv {

#ifdef KV_CONVERTER_UNLIMITED
inline constexpr bool kConverterLimitHolds = false;
#else
inline constexpr bool kConverterLimitHolds = true;
#endif

// What the converter process may use beyond the picture's share: the
// libraries, their tables, the decoder's threads and the encoder's buffers.
// Measured (RLIMIT_DATA): a 64 x 48 photo converts within 20 MiB, a
// 12-megapixel one within 130 MiB against a share of 186 MiB.
inline constexpr std::uint64_t kConverterBaseBytes = std::uint64_t{64} << 20;
// No converter process is given more than this, whatever its share says:
// the largest picture allowed, decoded, fits below it.
inline constexpr std::uint64_t kConverterCeilingBytes =
    kConverterBaseBytes + kMaxConvertedPixels * kDecodedBytesPerPixel;

// The name the converter program is installed under.
inline constexpr char kConverterProgramName[] = "kestrovan-convert";

struct ConverterProcessOptions {
    // The converter program; empty: `find_converter_program()`.
    std::filesystem::path program;
    // The longest a converter process may take before it is ended and its
    // photo failed: many times what the largest photo allowed takes on a
    // slow machine busy with a conversion on every core.
    std::chrono::milliseconds answer_within = std::chrono::minutes(3);
    // How often a running conversion looks at `stop`.
    std::chrono::milliseconds stop_poll = std::chrono::milliseconds(20);
    // Once this reads true, a running converter process is killed at once
    // and the conversion answers `Stopped`. Must outlive the call.
    const std::atomic<bool>* stop = nullptr;
    // Where the share is taken; null: `process_decode_budget()`.
    DecodeBudget* budget = nullptr;
    // The process's memory limit in bytes; 0: the base plus the share, under
    // the ceiling.
    std::uint64_t limit_bytes = 0;
    // The destination as the user knows it, for the log: the destination
    // itself may be reached through a descriptor ("/proc/self/fd/…"), a
    // path that means nothing outside this process. Empty: the destination.
    std::filesystem::path shown_destination;
};

// The converter program beside the running executable (the build tree),
// else in "../libexec/kestrovan/" from it (the installed program in
// /usr/bin finds /usr/libexec/kestrovan/kestrovan-convert); the first that
// exists, else the installed place.
std::filesystem::path find_converter_program();

// Converts `source` into `destination` (as codec/converter.h) in a converter
// process. The part file is created exclusively beside the destination (any
// part file left there before is removed first); on failure it is removed.
// A converter's "converted" replaces the destination only once the part
// file holds as many bytes as it reported and starts with a JPEG's first
// marker. A converter ended by a signal no crash raises (SIGKILL, SIGTERM)
// fails with "the converter was killed: …"; "memory" is only ever the
// converter's own word; a process or thread the user's limits refuse names
// that limit.
Expected<std::uint64_t, ConvertError> convert_heic_in_process(
    const std::filesystem::path& source, const std::filesystem::path& destination, float quality,
    const ConverterProcessOptions& options = {});

// The converter program's side. The descriptors it is handed, and its
// arguments: `program LIMIT_BYTES QUALITY`.
inline constexpr int kConverterSourceFd = 3;
inline constexpr int kConverterOutputFd = 4;
inline constexpr int kConverterReportFd = 5;

// The converter program's whole work: turns core files off (a crash must
// not write the decoded photo to disk), sets the limit (no higher than the
// user's own soft and hard limits), converts, writes the report. Answers
// the process's exit code. `allocation_refused`, when given, tells whether
// any allocation failed in the process: a conversion that failed after one
// failed for want of memory, whatever the library said.
int converter_process_main(int argc, char** argv, bool (*allocation_refused)() = nullptr);

// For the converter program's thread start, after a thread could not be
// started (EAGAIN or ENOMEM): whether memory for a stack such as `attr`
// asks (null: the default) can be had now. If it can, the refusal came
// from the limit on processes or threads, not from memory.
bool thread_stack_available(const pthread_attr_t* attr);
// Reports that a thread could not be started at the limit on processes or
// threads (`error` as pthread_create answered) and ends the converter
// process at once: a library left without its thread may wait for it for
// ever.
[[noreturn]] void report_thread_limit_and_exit(int error);

// The report line a converter process writes, and its reading (for tests
// and the stand-ins). An outcome that cannot be read is a failure of the
// converter process.
std::string converter_report(const Expected<std::uint64_t, ConvertError>& outcome);
Expected<std::uint64_t, ConvertError> read_converter_report(const std::string& report);

}  // namespace kv
