// A fatal error ("panic"). Only conditions after which the operation cannot
// meaningfully go on are thrown as `Panic`; every other failure is a value.
// Blocking jobs and the command dispatcher catch it at their boundary and turn
// its message into the answer's error text.
#pragma once

#include <stdexcept>
#include <string>

namespace kv {

class Panic : public std::runtime_error {
  public:
    explicit Panic(const std::string& message) : std::runtime_error(message) {}
};

// The text a caught exception contributes to a "... join: {}" or
// "... task panicked: {}" answer.
std::string panic_message(const std::exception_ptr& e);

}  // namespace kv
