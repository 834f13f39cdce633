#include "platform/runtime/runtime.h"

#include <fmt/format.h>

namespace kv::rt {

JoinError join_error_from(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return JoinError{JoinError::Kind::Panicked,
                         fmt::format("task panicked with message \"{}\"", ex.what())};
    } catch (...) {
        return JoinError{JoinError::Kind::Panicked, "task panicked"};
    }
}

Runtime::Runtime(std::size_t workers, std::chrono::milliseconds idle_timeout)
    : guard_(asio::make_work_guard(io_)), pool_(std::make_unique<BlockingPool>(idle_timeout)) {
    if (workers == 0) workers = 1;
    for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
    guard_.reset();
    io_.stop();
    for (auto& t : workers_) t.join();
    pool_.reset();
}

void Runtime::spawn(Task<void> task) {
    asio::co_spawn(io_, std::move(task), [](std::exception_ptr) {});
}

}  // namespace kv::rt
