// The emulated iPhone (iphone_emulator.py) as a child process of a test: it
// serves usbmuxd on a socket in the test's folder, and `control` sets the
// phones' states and faults through its control socket.
//
// Ownership: the object owns the child; destruction ends it (SIGTERM, then
// SIGKILL) and reaps it. Threads: `control` may be called from any thread;
// each call opens its own connection.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace kv::test {

class IphoneEmulator {
  public:
    // Starts the emulator with `devices` (the "devices" list of its
    // configuration) and waits until it listens. Throws on failure.
    IphoneEmulator(const std::filesystem::path& folder, const nlohmann::json& devices);
    ~IphoneEmulator();
    IphoneEmulator(const IphoneEmulator&) = delete;
    IphoneEmulator& operator=(const IphoneEmulator&) = delete;

    // The value for USBMUXD_SOCKET_ADDRESS.
    std::string socket_address() const { return "UNIX:" + socket_.string(); }
    // Sets USBMUXD_SOCKET_ADDRESS in this process (libusbmuxd reads it afresh
    // on every connection).
    void point_this_process_here() const;

    // One control request; answers the emulator's reply, throws on an error.
    nlohmann::json control(const nlohmann::json& request) const;
    // The emulator's log (decoded messages when KV_EMULATOR_VERBOSE is set).
    std::string log() const;

  private:
    std::filesystem::path socket_;
    std::filesystem::path control_;
    std::filesystem::path log_;
    pid_t pid_ = -1;
};

}  // namespace kv::test
