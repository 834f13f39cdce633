/*
 * Lets WebDriver drive the window through WebKitGTK's automation signals, in builds where
 * KV_AUTOMATION_BUILD is not 0; otherwise a stub refuses. Allowing automation on a context hangs
 * one heap record on it, and both signal handlers borrow that record: a started session is given
 * the application's name and version, then asks for a web view through the stored callback.
 */
#include "platform/gtk/automation.h"

#ifndef KV_AUTOMATION_BUILD
#error "KV_AUTOMATION_BUILD must be defined (0 or 1) by the build"
#endif

#if KV_AUTOMATION_BUILD
#include <cstdio>
#include <memory>

#include "lib/log/log.h"
#endif

namespace kv::gtk {

bool automation_built() {
    return KV_AUTOMATION_BUILD != 0;
}

#if KV_AUTOMATION_BUILD
namespace {

constexpr const char* kTarget = "kestrovan_lib::window";

struct Automation {
    std::function<WebKitWebView*()> view;
    std::string name;
    std::string version;
};

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* a = static_cast<Automation*>(data);
    WebKitWebView* v = a->view ? a->view() : nullptr;
    // An empty callback is tested first, since calling an empty std::function throws. A view not
    // created as controlled by automation is turned down too.
    if (!v || !webkit_web_view_is_controlled_by_automation(v)) {
        log::warn(kTarget, "automation asked for a web view while there is none");
        return nullptr;
    }
    log::info(kTarget, "automation drives the window");
    return v;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* a = static_cast<Automation*>(data);
    unsigned major = 0, minor = 0, micro = 0;
    // Parts that do not parse stay 0: "2.5" gives 2, 5, 0, and "1.4.2-beta" gives 1, 4, 2.
    std::sscanf(a->version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, a->name.c_str());
    webkit_application_info_set_version(info, static_cast<guint64>(major),
                                        static_cast<guint64>(minor),
                                        static_cast<guint64>(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&on_create_web_view), a);
    log::info(kTarget, "automation session started",
              {log::f("session", webkit_automation_session_get_id(session))});
}

}  // namespace

bool allow_automation(WebKitWebContext* context, std::function<WebKitWebView*()> view,
                      const std::string& name, const std::string& version) {
    if (!context) return false;
    // The context owns this record and deletes it when finalized; the handlers must not free it.
    auto* a = new Automation{std::move(view), name, version};
    // The sessions refer to it for as long as the context can start them.
    g_object_set_data_full(G_OBJECT(context), "kv-automation", a,
                           [](gpointer p) { delete static_cast<Automation*>(p); });
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(&on_automation_started), a);
    log::warn(kTarget, "automation allowed: the window may be driven by WebDriver");
    return true;
}
#else
// Same signature, so callers build unchanged; the callback is never called and false tells them
// automation is off.
bool allow_automation(WebKitWebContext*, std::function<WebKitWebView*()>, const std::string&,
                      const std::string&) {
    return false;
}
#endif

}  // namespace kv::gtk
