// The Linux portable-device layer: the device list from udev (no device is
// ever opened to list it), devices opened and read with libmtp.
//
// libmtp claims a device's USB interface exclusively and its handles are not
// thread-safe, so every opened `Device` of one physical device shares one
// reference-counted session, and every libmtp call on it runs under the
// session's mutex. The session ends (the device is released) when the last
// `Device` sharing it goes away. Detecting and opening devices is serialised
// process-wide.
//
// A failure of a device that udev no longer lists is access lost (libmtp
// leaves several failures, partial reads among them, without a word on its
// error stack); every stream opened in that session afterwards fails the same
// way at once. Object values come from what the session listed: libmtp keeps
// an object's metadata for as long as the device is open and never reads it
// again, so a file the phone changes meanwhile shows only in its data. A
// stream therefore reads the object whole, as long as the phone sends it,
// on a thread of its own that holds the session's mutex until the read ends
// or the stream is dropped (its reader must not call into the session before
// either); a file found shorter than listed once read has its listed size
// forgotten. A read fills the caller's buffer from a phone that keeps up, and
// from one that sends slowly answers what came within a quarter of a second,
// so that its caller, which can stop only between reads, is never kept
// waiting for a whole buffer.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/mtp/portable_device.h"

namespace kv::mtp {

std::shared_ptr<PortableDevices> make_libmtp_portable_devices();

// ---- pieces with no device behind them (tested on their own) ---------------

// "usb#vid_18d1&pid_4ee1#<serial>"; without a serial "usb#vid_…&pid_…#<bus>&<port>".
// "#" and "&" in the serial become "_"; the serial is trimmed of blanks.
std::string mtp_device_id(std::uint16_t vendor, std::uint16_t product, std::string_view serial,
                          unsigned bus, std::string_view port);

// udev's "\x20"-style escapes (ID_MODEL_ENC) decoded.
std::string decode_udev_escapes(std::string_view enc);

// The device's local wall time of a libmtp date, as "YYYYMMDDTHHMMSS".
// libmtp turns the device's date text into a time_t as if it were the
// computer's local time; this undoes that, giving back the device's text.
std::string device_date_text(std::time_t t);

// libmtp's error stack (error number, text) as one platform error: access
// lost for a vanished device or USB failure, invalid object for PTP's
// Invalid_ObjectHandle, otherwise the generic code; the texts joined with "; ".
PlatformError map_libmtp_errors(const std::vector<std::pair<int, std::string>>& stack,
                                std::string_view fallback);

// True when one of the USB device's interfaces (below `syspath`) is claimed
// by a user-space program.
bool usb_interface_claimed(const std::string& syspath);

}  // namespace kv::mtp
