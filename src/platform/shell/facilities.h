// The shell's facilities as the page calls them: "plugin:<facility>|<command>"
// with a JSON argument object. Each call passes the permission check first;
// a granted command that no facility here answers gets "Command … not found".
// `event|emit` and `emit_to` are granted but never answered: the page must
// not be able to raise the back-end's events.
//
// Threads: everything here runs on the window's thread; `Facilities` is the
// window's side and is called only from `route_facility_call`. A call may be
// answered after `route_facility_call` has returned (the notification
// service is asked without waiting for it).
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "acl/acl.h"
#include "core/expected.h"
#include "platform/shell/shell.h"

namespace kv::shell {

// The events the page listens to. Ids are unique for the life of the shell,
// so also unique per page load; a new page load drops every listener.
class ListenerRegistry {
  public:
    long long listen(const std::string& event);
    // False when the id was not listening to `event`.
    bool unlisten(const std::string& event, long long id);
    bool listening(std::string_view event) const;
    void clear();

  private:
    long long next_id_ = 1;
    std::map<std::string, std::set<long long>, std::less<>> by_event_;
};

struct AppIdentity {
    std::string name;
    std::string version;
    std::string identifier;
};

class Facilities {
  public:
    virtual ~Facilities() = default;
    virtual void minimize() = 0;
    virtual void maximize() = 0;
    virtual void unmaximize() = 0;
    virtual bool is_maximized() = 0;
    // Closes at once, without a close request.
    virtual void destroy() = 0;
    // Closes as the system would: the page is asked first when it listens.
    virtual void close() = 0;
    virtual Expected<void, std::string> start_dragging() = 0;
    // Answers the chosen folder's path as a JSON string, or null.
    virtual void choose_folder(const std::optional<std::string>& title, Responder respond) = 0;
    // Both ask the notification service and must not wait for it: `done`
    // is called once, later or at once, on the window's thread.
    virtual void notification_server_available(std::function<void(bool available)> done) = 0;
    virtual void notify(const std::string& title, const std::string& body,
                        std::function<void(Expected<void, std::string>)> done) = 0;
    // Opens an address the shell-open scope accepted in the system's handler.
    virtual Expected<void, std::string> open_address(const std::string& address) = 0;
};

// Checks and answers one facility call of the page shown in window
// `window_label`, whose document is of `context`. Always answers `respond`.
void route_facility_call(const acl::Authority& authority, const AppIdentity& identity,
                         ListenerRegistry& listeners, Facilities& facilities,
                         std::string_view window_label, acl::ExecutionContext context,
                         const std::string& key, const nlohmann::json& args,
                         const Responder& respond);

}  // namespace kv::shell
