// The asynchronous run time: spawned tasks (C++20 coroutines on an Asio
// io_context run by a few worker threads), the elastic pool for the blocking
// job each task hands its long work to, and the join result of such a job.
//
// Threads: every member may be called from any thread. Tasks run on the
// worker threads; a task that awaits a blocking job holds no thread meanwhile.
#pragma once

#include <asio.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/expected.h"
#include "core/panic.h"
#include "platform/runtime/blocking_pool.h"

namespace kv::rt {

// Why a blocking job produced no value: it ended with a fatal error, or the
// run time dropped it unrun.
struct JoinError {
    enum class Kind { Panicked, Cancelled };
    Kind kind = Kind::Panicked;
    std::string text;  // "task panicked with message \"...\"" / "task was cancelled"
};

template <class T>
using JoinResult = Expected<T, JoinError>;

JoinError join_error_from(const std::exception_ptr& e);

template <class T>
using Task = asio::awaitable<T>;

class Runtime {
  public:
    // `start_thread` starts the blocking pool's threads (absent: `std::thread`).
    explicit Runtime(std::size_t workers = 2,
                     std::chrono::milliseconds idle_timeout = std::chrono::seconds(10),
                     BlockingPool::StartThread start_thread = {});
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return impl_->io; }
    BlockingPool& pool() { return *impl_->pool; }

    // Starts `task` detached: nobody awaits it. An exception escaping it is
    // swallowed here (the task answers its request itself).
    void spawn(Task<void> task);

    // Runs `fn` on the blocking pool; the awaiting task resumes on the
    // io_context with the value, or the join error when `fn` threw.
    //
    // Callers: pass a named function object (`co_await
    // rt.spawn_blocking(std::move(job))`), never a lambda written inside the
    // co_await expression. g++ 12 copies a capturing lambda temporary of a
    // co_await expression bit by bit and then destroys both copies, which
    // frees the captured strings twice.
    template <class F, class R = std::invoke_result_t<F>>
    Task<JoinResult<R>> spawn_blocking(F fn) {
        auto executor = co_await asio::this_coro::executor;
        // Named for the same reason as above.
        auto initiation = [this, executor, f = std::move(fn)](auto handler) mutable {
            auto shared_handler = std::make_shared<decltype(handler)>(std::move(handler));
            try {
                impl_->pool->submit([executor, f = std::move(f), shared_handler]() mutable {
                    JoinResult<R> result = run_caught<R>(f);
                    asio::post(executor, [shared_handler, r = std::move(result)]() mutable {
                        (*shared_handler)(std::move(r));
                    });
                });
            } catch (const std::system_error& e) {
                // No thread runs the job and none can be started: the task
                // hears why, as the job's own failure would be told.
                JoinResult<R> refused = fail(JoinError{
                    JoinError::Kind::Panicked, "could not start a thread: " + e.code().message()});
                asio::post(executor, [shared_handler, r = std::move(refused)]() mutable {
                    (*shared_handler)(std::move(r));
                });
            }
        };
        co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(JoinResult<R>)>(
            std::move(initiation), asio::use_awaitable);
    }

    // Runs `fn` on the pool and blocks the calling (non-worker) thread until
    // it ends. For tests and for callers outside the run time.
    template <class F, class R = std::invoke_result_t<F>>
    JoinResult<R> run_blocking_sync(F fn) {
        std::promise<JoinResult<R>> p;
        auto fut = p.get_future();
        impl_->pool->submit([&] { p.set_value(run_caught<R>(fn)); });
        return fut.get();
    }

    template <class R, class F>
    static JoinResult<R> run_caught(F& f) {
        try {
            if constexpr (std::is_void_v<R>) {
                f();
                return {};
            } else {
                return f();
            }
        } catch (...) {
            return fail(join_error_from(std::current_exception()));
        }
    }

  private:
    struct Impl {
        asio::io_context io;
        asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
        std::unique_ptr<BlockingPool> pool;
        std::vector<std::thread> workers;
        void shutdown();
    };
    // Shared so that a run time whose last owner lets go on one of its own
    // worker threads can finish shutting down on another thread.
    std::shared_ptr<Impl> impl_;
};

}  // namespace kv::rt
