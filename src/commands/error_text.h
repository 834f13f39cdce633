// How a command's error becomes its error answer: one JSON string holding the
// error's display text, written through the error's serialised form (so text
// that is not valid UTF-8, say in a path, arrives with replacement
// characters rather than breaking the answer).
#pragma once

#include <string>

#include "db/db_error.h"
#include "device/model/device_error.h"
#include "error/app_error.h"

namespace kv {

// The display text of the catalogue error.
std::string db_error_text(const DbError& e);
// The display text of the device error.
std::string device_error_text(const DeviceError& e);
// The display text of the application error ("db: …" for a catalogue one).
std::string app_error_text(const AppError& e);
// A text answered as it is.
std::string text_error_answer(std::string text);

}  // namespace kv
