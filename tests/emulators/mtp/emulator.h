// The emulated MTP phones, shared by the replacement libusb-1.0 (which owns
// them and answers PTP on their bulk pipes) and the replacement libudev
// (which lists them). Test-only; never installed.
//
// The phones are described by a text file named by KV_MTP_EMULATOR (see
// README.md in this folder). The file is read again whenever it changes, so a
// test can unplug, re-plug or re-arm a fault by rewriting it; a reload
// re-plugs every phone it names and resets its counters.
//
// Threads: every function may be called from any thread; one mutex guards
// the whole emulator and is never held while the emulator sleeps.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kvemu {

// What udev would know of one attached phone.
struct UdevView {
    std::string syspath;
    std::string sysname;
    std::map<std::string, std::string> properties;
    std::map<std::string, std::string> sysattrs;
};

// Exported by the replacement libusb for the replacement libudev: the phones
// that are plugged in right now.
__attribute__((visibility("default"))) std::vector<UdevView> udev_devices();

}  // namespace kvemu

// Exported by the replacement libusb so that a test can tell it was loaded.
extern "C" __attribute__((visibility("default"))) int kvemu_present();
