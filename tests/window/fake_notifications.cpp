/*
 * Runs a private dbus-daemon and plays the notification service on it, so a test can see what a
 * program sent and decide when it is answered. The constructor starts the daemon, reads its
 * address through a pipe, then starts a thread that connects, claims the name and runs a GLib main
 * loop. Incoming calls are recorded under a mutex on that thread and either answered at once or
 * kept. Releasing and stopping are queued onto the same loop from the caller's thread, and
 * teardown joins the thread before it ends the daemon.
 */
#include "window/fake_notifications.h"

#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <stdexcept>

extern char** environ;

namespace kv::test {
namespace {

// GDBus checks incoming arguments against these signatures before on_call runs, so the format
// string there and the replies built in answer must change together with this text.
constexpr const char* kInterface = R"xml(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetServerInformation">
      <arg direction="out" type="s"/><arg direction="out" type="s"/>
      <arg direction="out" type="s"/><arg direction="out" type="s"/>
    </method>
    <method name="GetCapabilities"><arg direction="out" type="as"/></method>
    <method name="Notify">
      <arg direction="in" type="s"/><arg direction="in" type="u"/>
      <arg direction="in" type="s"/><arg direction="in" type="s"/>
      <arg direction="in" type="s"/><arg direction="in" type="as"/>
      <arg direction="in" type="a{sv}"/><arg direction="in" type="i"/>
      <arg direction="out" type="u"/>
    </method>
    <method name="CloseNotification"><arg direction="in" type="u"/></method>
  </interface>
</node>)xml";

// A bus of its own with no services to start: nothing else answers as a
// notification daemon, and nothing is started behind the test's back.
constexpr const char* kBusConfig = R"xml(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)xml";

}  // namespace

// State shared by the loop's thread and the test's thread. The mutex `m` guards everything from
// `ready` down; `changed` is signalled when `ready` is set and after each recorded call.
// `connection` is written by the loop's thread without the lock and released in the destructor,
// which therefore has to run after that thread is joined.
struct FakeNotificationService::Loop {
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GDBusConnection* connection = nullptr;
    mutable std::mutex m;
    mutable std::condition_variable changed;
    bool ready = false;
    std::string failure;
    bool holding = false;
    std::vector<GDBusMethodInvocation*> held;
    std::map<std::string, int> calls;
    std::vector<ReceivedNotification> notes;
    guint32 next_id = 1;

    ~Loop() {
        if (connection) g_object_unref(connection);
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    // Must be called without `m` held, because the Notify branch locks it and the mutex is not
    // recursive. Returning a value gives up the invocation, so each one may pass through here
    // once. Ids are given out when a call is answered, not when it arrives: if the first two
    // Notify calls are held, they get 1 and 2 on release.
    void answer(GDBusMethodInvocation* invocation) {
        const std::string member = g_dbus_method_invocation_get_method_name(invocation);
        if (member == "GetServerInformation") {
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(ssss)", "kv-test", "Kestrovan tests", "1", "1.2"));
        } else if (member == "GetCapabilities") {
            const char* caps[] = {"body", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
        } else if (member == "Notify") {
            guint32 id;
            {
                std::lock_guard g(m);
                id = next_id++;
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
        } else {
            // CloseNotification has no output arguments, and a null value sends an empty reply.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* member, GVariant* params, GDBusMethodInvocation* invocation,
                        gpointer self) {
        auto* l = static_cast<Loop*>(self);
        bool keep;
        {
            std::lock_guard g(l->m);
            l->calls[member]++;
            if (std::string(member) == "Notify") {
                const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
                guint32 replaces = 0;
                // The `&s` formats borrow pointers into `params`; the strings are copied into the
                // record on push_back, before the parameters can go away. The null pointers skip
                // the actions, hints and timeout.
                g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary,
                              &body, nullptr, nullptr, nullptr);
                l->notes.push_back({app, summary, body});
            }
            // Reading the flag and storing the invocation under one lock leaves no gap for
            // release: it either finds this call in `held`, or this call sees `holding` already
            // false.
            keep = l->holding;
            if (keep) l->held.push_back(invocation);
        }
        l->changed.notify_all();
        if (!keep) l->answer(invocation);
    }

    // The context becomes the thread's default before the object is registered, since GDBus
    // delivers method calls to the context that is default at registration. After a failed
    // connection the loop still runs, so stop can end the thread the same way in both cases.
    void run(const std::string& address, bool own_name) {
        g_main_context_push_thread_default(context);
        GError* error = nullptr;
        connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        GDBusNodeInfo* node =
            connection ? g_dbus_node_info_new_for_xml(kInterface, &error) : nullptr;
        static const GDBusInterfaceVTable vtable = {&Loop::on_call, nullptr, nullptr, {}};
        // The object is registered before the name is requested, so a client that sees the name
        // owned already finds the methods behind it.
        if (node && own_name &&
            g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications",
                                              node->interfaces[0], &vtable, this, nullptr,
                                              &error) != 0) {
            GVariant* reply = g_dbus_connection_call_sync(
                connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
            if (reply) g_variant_unref(reply);
        }
        if (node) g_dbus_node_info_unref(node);
        {
            // `ready` is set on failure too, together with the message, so the waiting constructor
            // wakes and reads a matching pair.
            std::lock_guard g(m);
            ready = true;
            if (error) failure = error->message;
        }
        if (error) g_error_free(error);
        changed.notify_all();
        g_main_loop_run(loop);
        g_main_context_pop_thread_default(context);
    }
};

FakeNotificationService::FakeNotificationService(bool own_name)
    : own_name_(own_name), loop_(std::make_unique<Loop>()) {
    // Together with the process id this keeps config names apart: process 4242 would use
    // kv-test-bus-4242-0.conf, then kv-test-bus-4242-1.conf.
    static int serial = 0;
    const std::string config =
        "/tmp/kv-test-bus-" + std::to_string(getpid()) + "-" + std::to_string(serial++) + ".conf";
    std::ofstream(config) << kBusConfig;
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string config_arg = "--config-file=" + config;
    // With --nofork the spawned pid stays the daemon's own, which stop relies on to signal and
    // reap it. The address goes to descriptor 1, which the file actions connect to the pipe.
    const char* argv[] = {"/usr/bin/dbus-daemon", config_arg.c_str(), "--nofork",
                          "--print-address=1", nullptr};
    const int spawned =
        posix_spawn(&daemon_, argv[0], &fa, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    // With the parent's write end closed, a daemon that exits without printing gives end of file
    // below instead of a read that blocks forever.
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        throw std::runtime_error("dbus-daemon could not be started");
    }
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    close(out[0]);
    // The daemon has read its configuration by the time it prints an address, so the file can go.
    unlink(config.c_str());
    if (address_.empty()) throw std::runtime_error("dbus-daemon gave no address");
    thread_ = std::thread([this] { loop_->run(address_, own_name_); });
    std::unique_lock g(loop_->m);
    loop_->changed.wait(g, [this] { return loop_->ready; });
    if (!loop_->failure.empty()) {
        const std::string failure = loop_->failure;
        // Unlocked before joining, because the loop's thread may need `m` to finish a call.
        g.unlock();
        // No destructor runs after a throw from here: the loop's thread is
        // joined and the bus ended now.
        stop();
        throw std::runtime_error("the fake notification service failed: " + failure);
    }
}

// Kept calls are queued for answering ahead of the quit, so the loop gets to them before it ends.
FakeNotificationService::~FakeNotificationService() {
    release();
    stop();
}

void FakeNotificationService::stop() {
    // The quit is queued as a source on the context, so it takes effect even if the thread has set
    // `ready` but not yet entered g_main_loop_run. A direct quit at that moment would be lost.
    g_main_context_invoke(
        loop_->context,
        [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        },
        loop_->loop);
    thread_.join();
    kill(daemon_, SIGTERM);
    waitpid(daemon_, nullptr, 0);
}

void FakeNotificationService::hold() {
    std::lock_guard g(loop_->m);
    loop_->holding = true;
}

// Returns once the answers are queued, not once they are sent. A call arriving in between is
// answered directly and may overtake the kept ones.
void FakeNotificationService::release() {
    std::vector<GDBusMethodInvocation*> held;
    {
        std::lock_guard g(loop_->m);
        loop_->holding = false;
        held.swap(loop_->held);
    }
    struct Batch {
        Loop* loop;
        std::vector<GDBusMethodInvocation*> calls;
    };
    // The context owns the batch and deletes it through the last argument after the callback has
    // run.
    g_main_context_invoke_full(
        loop_->context, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            auto* b = static_cast<Batch*>(p);
            for (auto* i : b->calls) b->loop->answer(i);
            return G_SOURCE_REMOVE;
        },
        new Batch{loop_.get(), std::move(held)}, [](gpointer p) { delete static_cast<Batch*>(p); });
}

int FakeNotificationService::calls(const std::string& member) const {
    std::lock_guard g(loop_->m);
    auto it = loop_->calls.find(member);
    return it == loop_->calls.end() ? 0 : it->second;
}

// Returns a copy in order of arrival, held calls included, so the caller can walk it while more
// come in.
std::vector<ReceivedNotification> FakeNotificationService::notifications() const {
    std::lock_guard g(loop_->m);
    return loop_->notes;
}

bool FakeNotificationService::wait_for_calls(const std::string& member, int count,
                                             std::chrono::milliseconds limit) const {
    std::unique_lock g(loop_->m);
    // Counts run from construction, not from this call: after two Notify calls, waiting for 2
    // returns at once, and waiting for one more means asking for 3.
    return loop_->changed.wait_for(g, limit, [&] {
        auto it = loop_->calls.find(member);
        return it != loop_->calls.end() && it->second >= count;
    });
}

}  // namespace kv::test
