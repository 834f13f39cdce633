/*
 * Starts and stops the worker threads that run the io_context, and turns exceptions from blocking
 * jobs into join errors.
 */
#include "platform/runtime/runtime.h"

#include <fmt/format.h>

namespace kv::rt {

JoinError join_error_from(const std::exception_ptr& e) {
    try {
        // Rethrowing is the way to reach the exception's type; `e` must not be null.
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return JoinError{JoinError::Kind::Panicked,
                         fmt::format("task panicked with message \"{}\"", ex.what())};
    } catch (...) {
        return JoinError{JoinError::Kind::Panicked, "task panicked"};
    }
}

Runtime::Runtime(std::size_t workers, std::chrono::milliseconds idle_timeout,
                 BlockingPool::StartThread start_thread)
    : impl_(std::make_shared<Impl>()) {
    impl_->pool = std::make_unique<BlockingPool>(idle_timeout, 256, std::move(start_thread));
    // With no worker, nothing would run the io_context and spawned tasks would never start.
    if (workers == 0) workers = 1;
    for (std::size_t i = 0; i < workers; ++i)
        impl_->workers.emplace_back([impl = impl_.get()] { impl->io.run(); });
}

void Runtime::Impl::shutdown() {
    // The workers are joined before the pool goes, since a task on them may still submit to it.
    // Pool jobs still running may post to `io`, which outlives `pool.reset()`.
    guard.reset();
    io.stop();
    for (auto& t : workers) t.join();
    pool.reset();
}

Runtime::~Runtime() {
    const auto self = std::this_thread::get_id();
    for (const auto& t : impl_->workers) {
        if (t.get_id() == self) {
            // Joining would wait for this very thread: hand the shutdown over.
            std::thread([impl = std::move(impl_)] { impl->shutdown(); }).detach();
            return;
        }
    }
    impl_->shutdown();
}

void Runtime::spawn(Task<void> task) {
    asio::co_spawn(impl_->io, std::move(task), [](std::exception_ptr) {});
}

}  // namespace kv::rt
