// A notification service of the test's own on a private session bus: it owns
// org.freedesktop.Notifications, records every Notify call and can hold its
// answers back, as a service that is slow to start does. The program under
// test is pointed at the bus through `address()`.
//
// Threads: the service answers on a thread of its own; every member may be
// called from the test's thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kv::test {

struct ReceivedNotification {
    std::string app_name;
    std::string summary;
    std::string body;
};

class FakeNotificationService {
  public:
    // `own_name` false: the bus has no notification service at all.
    explicit FakeNotificationService(bool own_name = true);
    ~FakeNotificationService();
    FakeNotificationService(const FakeNotificationService&) = delete;
    FakeNotificationService& operator=(const FakeNotificationService&) = delete;

    // The private bus's address, for DBUS_SESSION_BUS_ADDRESS.
    std::string address() const { return address_; }
    // From now on calls are kept unanswered until `release`.
    void hold();
    // Answers every kept call and answers at once from then on.
    void release();
    // Calls of `member` received so far, answered or not.
    int calls(const std::string& member) const;
    std::vector<ReceivedNotification> notifications() const;
    // Waits until `count` calls of `member` have arrived; false at `limit`.
    bool wait_for_calls(const std::string& member, int count,
                        std::chrono::milliseconds limit) const;

  private:
    struct Loop;
    // Ends the loop, joins its thread and ends the bus.
    void stop();
    bool own_name_;
    pid_t daemon_ = -1;
    std::string address_;
    std::unique_ptr<Loop> loop_;
    std::thread thread_;
};

}  // namespace kv::test
