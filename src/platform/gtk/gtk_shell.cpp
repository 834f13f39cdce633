#include "platform/gtk/gtk_shell.h"

#include <fmt/format.h>
#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "assets/serve.h"
#include "config/app_context.h"
#include "core/utf8.h"
#include "ipc/json_text.h"
#include "lib/log/log.h"
#include "platform/gtk/automation.h"
#include "platform/gtk/main_queue.h"
#include "platform/gtk/renderer.h"
#include "platform/shell/dispatch_thread.h"
#include "platform/shell/facilities.h"

namespace kv::gtk {
namespace {

constexpr const char* kTarget = "kestrovan_lib::window";
constexpr const char* kScheme = "kestrovan";
constexpr const char* kHandlerName = "kestrovan";
constexpr const char* kCloseRequested = "kestrovan://close-requested";
constexpr const char* kResized = "kestrovan://resize";
constexpr int kMaxReloadsWithoutLoad = 3;

// The event receiver is called with the name and the payload as arguments;
// neither is ever part of the script's text.
// WebKit rejects a reply's promise with an Error object; the page is promised
// the error text itself. Runs before any script of our own page, in its main
// frame only, and changes nothing else. The handler's script object is held
// from the window under a symbol of its own: WebKit makes a new one, without
// the replaced method, once the garbage collector has taken an unreferenced
// one.
constexpr const char* kReplyShim = R"js((() => {
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kestrovan;
  if (!h) return;
  const post = h.postMessage.bind(h);
  Object.defineProperty(h, 'postMessage', {
    value: (message) => post(message).catch((e) => {
      throw (e instanceof Error ? e.message : String(e));
    }),
  });
  Object.defineProperty(window, Symbol('kestrovan handler'), { value: h });
})();)js";

// Tells the window the colour behind the page whenever it may have changed
// (the page's theme attribute, the system's light or dark preference, the
// end of a colour transition), so that the window's frame can wear it.
// Event-driven only: it costs nothing while nothing changes.
constexpr const char* kFrameHandlerName = "kestrovanFrame";
constexpr const char* kFrameColourScript = R"js((() => {
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kestrovanFrame;
  if (!h) return;
  const ink = document.createElement('canvas').getContext('2d', { willReadFrequently: true });
  // The colour as sRGB whatever syntax the style sheet used (oklch, say).
  const rgb = (c) => {
    ink.clearRect(0, 0, 1, 1);
    ink.fillStyle = c;
    ink.fillRect(0, 0, 1, 1);
    const [r, g, b, a] = ink.getImageData(0, 0, 1, 1).data;
    return a === 0 ? '' : `rgb(${r}, ${g}, ${b})`;
  };
  // The outermost element that paints a background: what lies along the
  // window's edges where nothing else is drawn.
  const behind = () => {
    let e = document.documentElement;
    for (let depth = 0; e && depth < 6; depth++, e = e === document.documentElement ? document.body : e.firstElementChild) {
      const c = rgb(getComputedStyle(e).backgroundColor);
      if (c) return c;
    }
    return '';
  };
  let last = '';
  const send = () => {
    const c = behind();
    if (!c || c === last) return;
    last = c;
    h.postMessage(c);
  };
  send();
  new MutationObserver(send).observe(document.documentElement,
    { attributes: true, attributeFilter: ['data-theme', 'class', 'style'] });
  new MutationObserver(send).observe(document.body, { childList: true });
  matchMedia('(prefers-color-scheme: dark)').addEventListener('change', send);
  window.addEventListener('load', send);
  document.addEventListener('transitionend', send, true);
})();)js";

// WebKit hides the document when the window is minimised, but not when other
// windows cover it. The window knows both; the document's `hidden` and
// `visibilityState` answer what the window says as well as what WebKit
// says, and `visibilitychange` fires when the answer changes. The window
// calls the function under the registered symbol with its state.
constexpr const char* kSightScript = R"js((() => {
  const proto = Document.prototype;
  const hidden = Object.getOwnPropertyDescriptor(proto, 'hidden');
  const state = Object.getOwnPropertyDescriptor(proto, 'visibilityState');
  if (!hidden || !hidden.get || !state || !state.get) return;
  let outOfSight = false;
  const isHidden = (d) => outOfSight || hidden.get.call(d);
  Object.defineProperty(proto, 'hidden', {
    configurable: true, enumerable: true, get() { return isHidden(this); } });
  Object.defineProperty(proto, 'visibilityState', {
    configurable: true, enumerable: true,
    get() { return isHidden(this) ? 'hidden' : state.get.call(this); } });
  Object.defineProperty(window, Symbol.for('kestrovan.sight'), { value: (out) => {
    const before = document.hidden;
    outOfSight = out === 'hidden';
    if (document.hidden !== before) document.dispatchEvent(new Event('visibilitychange'));
  } });
})();)js";

constexpr const char* kSightCall =
    "const f = window[Symbol.for('kestrovan.sight')]; if (typeof f === 'function') f(out);";

// Hands the page a run of events, [[name, payload], ...] as JSON text, one
// receiver call each and in order; a receiver that throws on one event still
// gets the rest.
constexpr const char* kEmitScript =
    "const emit = window.__kestrovanEmit; if (typeof emit !== 'function') return;"
    "for (const [event, payload] of JSON.parse(events)) {"
    "  try { emit(event, payload); } catch (e) { console.error('event ' + event + ' failed', e); }"
    "}";

// The page's own background (--bg-app) in each of its themes, as sRGB. The
// window and the web view wear it from the start, so that nothing of another
// colour shows before the page has drawn; the page itself takes over as soon
// as it paints.
constexpr const char* kLightBackground = "rgb(242, 244, 245)";
constexpr const char* kDarkBackground = "rgb(18, 22, 27)";

// What the page's "system" theme will follow: WebKit answers the page's
// colour-scheme query from the same GTK settings.
bool system_prefers_dark() {
    gboolean prefer_dark = FALSE;
    gchar* name = nullptr;
    if (GtkSettings* settings = gtk_settings_get_default())
        g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                     &name, nullptr);
    std::string theme = name ? name : "";
    g_free(name);
    if (const char* forced = g_getenv("GTK_THEME")) theme = forced;
    for (auto& c : theme) c = static_cast<char>(g_ascii_tolower(c));
    return prefer_dark || theme.ends_with("-dark") || theme.find(":dark") != std::string::npos;
}

const char* first_background(shell::WindowScheme scheme) {
    switch (scheme) {
        case shell::WindowScheme::Light:
            return kLightBackground;
        case shell::WindowScheme::Dark:
            return kDarkBackground;
        case shell::WindowScheme::System:
            break;
    }
    return system_prefers_dark() ? kDarkBackground : kLightBackground;
}

std::string scheme_of(std::string_view uri) {
    auto colon = uri.find(':');
    if (colon == std::string_view::npos) return {};
    std::string s(uri.substr(0, colon));
    for (auto& c : s) c = static_cast<char>(g_ascii_tolower(c));
    return s;
}

struct GErrorText {
    GError* error = nullptr;
    ~GErrorText() {
        if (error) g_error_free(error);
    }
    std::string text() const { return error && error->message ? error->message : "unknown error"; }
};

// A reply the page waits for. The reference is released on the window's
// thread whichever thread drops the last copy.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    ~PendingReply() {
        auto* r = reply;
        auto* c = context;
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
                auto* pair = static_cast<std::pair<WebKitScriptMessageReply*, JSCContext*>*>(p);
                webkit_script_message_reply_unref(pair->first);
                g_object_unref(pair->second);
                delete pair;
                return G_SOURCE_REMOVE;
            },
            new std::pair<WebKitScriptMessageReply*, JSCContext*>(r, c), nullptr);
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
};

}  // namespace

struct GtkShell::Impl : shell::Facilities {
    GtkShell* owner = nullptr;
    std::thread::id main_thread;
    std::shared_ptr<MainQueue> queue = MainQueue::create();
    std::shared_ptr<const AppContext> context;
    std::optional<shell::Builder> builder;
    std::unique_ptr<shell::DispatchThread> dispatch;
    std::shared_ptr<shell::AppHandle> handle;
    shell::ListenerRegistry listeners;
    shell::AppIdentity identity;
    std::string label = "main";

    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* web_context = nullptr;
    WebKitUserContentManager* content = nullptr;
    std::atomic<bool> window_alive{false};
    std::atomic<bool> running{false};
    // Set as the event loop ends, before `running` is cleared.
    std::atomic<bool> ended{false};
    // How long a second launch waits for the window's thread to act on it.
    std::chrono::milliseconds second_instance_wait{5000};
    bool bypass_next_navigation = false;
    int last_width = 0, last_height = 0;
    std::string start_uri;
    int reloads_since_load = 0;  // page loads after an ended web process, none finished yet
    int exit_status = 0;
    bool automation = false;  // WebDriver may drive the window (automation build only)

    struct Press {
        guint button = 0;
        gint x_root = 0, y_root = 0;
        guint32 time = 0;
    };
    std::optional<Press> last_press;

    class Handle : public shell::AppHandle {
      public:
        explicit Handle(Impl* impl) : impl_(impl), queue_(impl->queue) {}
        Expected<void, std::string> emit(std::string_view event,
                                         const std::string& payload_json) override {
            if (!impl_->window_alive.load()) return fail(std::string("the window is gone"));
            // A payload that is not valid UTF-8 keeps everything else intact:
            // only the broken bytes become U+FFFD.
            std::string payload = lossy_utf8(payload_json);
            if (!nlohmann::json::accept(payload))
                return fail(fmt::format("payload of {} is not JSON", event));
            std::string name = lossy_utf8(event);
            Impl* impl = impl_;
            queue_->push([impl, name = std::move(name), payload = std::move(payload)] {
                impl->deliver_event(name, payload);
            });
            return {};
        }
        bool restore_and_focus(std::string_view label) override {
            if (label != impl_->label || !impl_->window_alive.load()) return false;
            Impl* impl = impl_;
            if (std::this_thread::get_id() == impl->main_thread)
                impl->restore_and_focus_now();
            else
                queue_->push([impl] { impl->restore_and_focus_now(); });
            return true;
        }

      private:
        Impl* impl_;
        std::shared_ptr<MainQueue> queue_;
    };

    // --- events -----------------------------------------------------------
    // What goes to the page, events and the answers to its messages, leaves
    // in the order it was sent. One call with events runs in the page at a
    // time, and the next starts `event_spacing` after it at the earliest;
    // events that come meanwhile wait and go together. The back-end reports
    // every finished file, hundreds a second from a fast card: a call for
    // each would pile up in the web process, or cost it a call's overhead
    // hundreds of times a second, and the user's clicks would wait behind
    // that. Nothing waiting is dropped, and an answer never waits for the
    // spacing: the events before it go at once.
    struct Outgoing {
        std::string event;             // with its payload, when `answer` is empty
        std::string payload;
        std::function<void()> answer;  // an answer to one of the page's messages
    };
    std::deque<Outgoing> outbox;
    bool events_in_flight = false;
    std::chrono::milliseconds event_spacing{50};
    std::chrono::steady_clock::time_point next_events_at{};
    guint events_timer = 0;
    // Lets a delivery that ends after the shell has gone find nothing to call.
    std::shared_ptr<Impl*> self_ref = std::make_shared<Impl*>(this);

    void deliver_event(const std::string& event, const std::string& payload) {
        if (!view || !listeners.listening(event)) return;
        outbox.push_back(Outgoing{event, payload, {}});
        send_outbox();
    }

    // An answer overtakes no event that was sent before it.
    void deliver_answer(std::function<void()> answer) {
        if (outbox.empty()) return answer();
        outbox.push_back(Outgoing{{}, {}, std::move(answer)});
        send_outbox();
    }

    void send_outbox() {
        while (!outbox.empty()) {
            if (outbox.front().answer) {
                auto answer = std::move(outbox.front().answer);
                outbox.pop_front();
                answer();
                continue;
            }
            if (!view) {
                outbox.pop_front();
                continue;
            }
            if (events_in_flight) return;
            const auto now = std::chrono::steady_clock::now();
            const bool answer_waits = std::any_of(outbox.begin(), outbox.end(),
                                                  [](const Outgoing& o) { return bool(o.answer); });
            if (!answer_waits && now < next_events_at) {
                if (events_timer == 0) {
                    auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_events_at - now);
                    events_timer = g_timeout_add(static_cast<guint>(wait.count()),
                                                 &Impl::on_events_timer, this);
                }
                return;
            }
            next_events_at = now + event_spacing;
            // The payloads were checked as JSON when they were emitted, so
            // they are put into the list as they are.
            std::string events = "[";
            while (!outbox.empty() && !outbox.front().answer) {
                if (events.size() > 1) events += ',';
                events += nlohmann::json::array({outbox.front().event}).dump();
                events.back() = ',';
                events += outbox.front().payload;
                events += ']';
                outbox.pop_front();
            }
            events += ']';
            GVariantBuilder args;
            g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&args, "{sv}", "events", g_variant_new_string(events.c_str()));
            events_in_flight = true;
            webkit_web_view_call_async_javascript_function(
                view, kEmitScript, -1, g_variant_builder_end(&args), nullptr, nullptr, nullptr,
                &Impl::on_events_delivered, new std::weak_ptr<Impl*>(self_ref));
        }
    }

    static gboolean on_events_timer(gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        impl->events_timer = 0;
        impl->send_outbox();
        return G_SOURCE_REMOVE;
    }

    ~Impl() {
        if (events_timer != 0) g_source_remove(events_timer);
    }

    static void on_events_delivered(GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::weak_ptr<Impl*>> weak(static_cast<std::weak_ptr<Impl*>*>(data));
        GErrorText err;
        JSCValue* v =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err.error);
        if (v) g_object_unref(v);
        // A page that went away meanwhile took these events with it, as it
        // takes every listener; the next page is sent what comes after.
        auto self = weak->lock();
        if (!self) return;
        Impl* impl = *self;
        impl->events_in_flight = false;
        impl->send_outbox();
    }

    void emit_window_event(const char* event, const std::string& payload) {
        queue->push([this, e = std::string(event), payload] { deliver_event(e, payload); });
    }

    // --- the bridge ---------------------------------------------------------
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer self) {
        static_cast<Impl*>(self)->handle_message(value, reply);
        return TRUE;
    }

    shell::Responder responder_for(WebKitScriptMessageReply* reply, JSCValue* value) {
        auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
        auto q = queue;
        Impl* impl = this;
        return shell::Responder([pending, q, impl](bool ok, std::string payload) {
            q->push([pending, ok, impl, payload = std::move(payload)] {
              impl->deliver_answer([pending, ok, payload] {
                if (ok) {
                    std::string json = lossy_utf8(payload);
                    JSCValue* v = jsc_value_new_from_json(pending->context, json.c_str());
                    if (!v) {
                        webkit_script_message_reply_return_error_message(pending->reply,
                                                                         "the answer is not JSON");
                        return;
                    }
                    webkit_script_message_reply_return_value(pending->reply, v);
                    g_object_unref(v);
                } else {
                    std::string text = lossy_utf8(payload);
                    webkit_script_message_reply_return_error_message(pending->reply, text.c_str());
                }
              });
            });
        });
    }

    void handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
        auto respond = responder_for(reply, value);
        nlohmann::json message;
        {
            // The same reader as every other command channel: nothing nested
            // deeper than the limit is built, and repeated keys stay visible to
            // the argument readers.
            char* json = jsc_value_to_json(value, 0);
            if (json) {
                auto parsed = ipc::parse_json(json);
                g_free(json);
                if (!parsed) {
                    respond.err("invalid message: " + parsed.error());
                    return;
                }
                message = std::move(*parsed);
            }
        }
        const std::string cmd =
            message.is_object() && message.contains("cmd") && message["cmd"].is_string()
                ? message["cmd"].get<std::string>()
                : std::string();
        // Only our own page may talk to the back-end: the signal names no
        // frame, so the web view's document decides, on every message.
        const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
        auto origin = acl::context_of_uri(uri ? uri : "");
        if (origin != acl::ExecutionContext::Local) {
            log::warn(kTarget, "message from a page that is not ours refused",
                      {log::f("command", cmd)});
            respond.err(acl::not_allowed_text(cmd));
            return;
        }
        if (cmd.empty()) {
            respond.err("invalid message: expected {cmd, args}");
            return;
        }
        nlohmann::json args = nlohmann::json::object();
        if (auto it = message.find("args"); it != message.end() && !it->is_null()) args = *it;
        if (acl::is_facility_key(cmd)) {
            shell::route_facility_call(*context->authority, identity, listeners, *this, label,
                                       origin, cmd, args, respond);
            return;
        }
        log::debug(kTarget, "program command", {log::f("command", cmd)});
        dispatch->deliver(shell::Request{cmd, std::move(args), respond, handle});
    }

    // --- serving the page ---------------------------------------------------
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
        static_cast<Impl*>(self)->serve(request);
    }

    void serve(WebKitURISchemeRequest* request) {
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        if (!acl::is_own_page_uri(uri ? uri : "")) {
            GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
            webkit_uri_scheme_request_finish_error(request, e);
            g_error_free(e);
            return;
        }
        const char* path = webkit_uri_scheme_request_get_path(request);
        auto served = assets::serve_asset(*context->assets, path ? path : "");
        GBytes* bytes = g_bytes_new(served.body.data(), served.body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(served.body.size()));
        webkit_uri_scheme_response_set_status(
            response, static_cast<guint>(served.status),
            served.status == 200 ? "OK" : "Internal Server Error");
        std::string type = served.content_type;
        if (type.starts_with("text/")) type += "; charset=utf-8";
        webkit_uri_scheme_response_set_content_type(response, type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (const auto& [k, v] : served.headers)
            soup_message_headers_append(headers, k.c_str(), v.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    // --- navigation ---------------------------------------------------------
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self) {
        return static_cast<Impl*>(self)->decide(decision, type);
    }

    gboolean decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            // What the view cannot show would become a download: nothing of
            // the page is ever saved to disk that way.
            if (webkit_response_policy_decision_is_mime_type_supported(
                    WEBKIT_RESPONSE_POLICY_DECISION(decision)))
                webkit_policy_decision_use(decision);
            else
                webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        auto* nav = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
        std::string uri = raw ? raw : "";
        if (bypass_next_navigation && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            bypass_next_navigation = false;
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && acl::is_own_page_uri(uri)) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        webkit_policy_decision_ignore(decision);
        const std::string scheme = scheme_of(uri);
        const bool link = webkit_navigation_action_get_navigation_type(nav) ==
                              WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                          type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
        if ((scheme == "http" || scheme == "https") && link &&
            webkit_navigation_action_is_user_gesture(nav)) {
            log::info(kTarget, "link opened in the system browser");
            (void)open_address(uri);
        } else {
            log::warn(kTarget, "navigation refused", {log::f("scheme", scheme)});
        }
        return TRUE;
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        // A new document starts with no listeners of its own.
        if (event == WEBKIT_LOAD_COMMITTED) {
            impl->listeners.clear();
            // Events still waiting were meant for the document that went.
            std::erase_if(impl->outbox, [](const Outgoing& o) { return !o.answer; });
            impl->send_outbox();
        }
        if (event == WEBKIT_LOAD_FINISHED) impl->reloads_since_load = 0;
        // A new document knows nothing yet of the window's state.
        if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED) impl->tell_sight(true);
    }

    static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason r,
                                          gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        log::error(kTarget, "the page's web process ended",
                   {log::f("reason", static_cast<int>(r))});
        // The page and its listeners are gone with the process: a close must
        // not wait for an answer from a page that no longer exists (the
        // title bar's Close was part of it). The page is loaded again; once
        // it listens, it guards the close as before.
        impl->listeners.clear();
        // A page whose process dies before it has even loaded would be
        // loaded forever; after a few such tries the window stays as it is
        // and still closes.
        if (impl->reloads_since_load >= kMaxReloadsWithoutLoad) {
            log::error(kTarget, "the page is not loaded again: its process keeps ending");
            return;
        }
        ++impl->reloads_since_load;
        log::info(kTarget, "loading the page again");
        webkit_web_view_load_uri(view, impl->start_uri.c_str());
    }

    // --- out of sight -------------------------------------------------------
    // Minimised, withdrawn or wholly covered by other windows: the page counts
    // as hidden (a covered window gets no fully-obscured notice from WebKit).
    bool iconified = false;
    bool obscured = false;
    bool unmapped = false;
    bool told_out_of_sight = false;

    bool out_of_sight() const { return iconified || obscured || unmapped; }

    void tell_sight(bool always = false) {
        const bool out = out_of_sight();
        if (!view || (!always && out == told_out_of_sight)) return;
        told_out_of_sight = out;
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
        // WebKit takes no boolean arguments: the state goes as a word.
        g_variant_builder_add(&args, "{sv}", "out", g_variant_new_string(out ? "hidden" : "shown"));
        webkit_web_view_call_async_javascript_function(
            view, kSightCall, -1, g_variant_builder_end(&args), nullptr, nullptr, nullptr,
            [](GObject* src, GAsyncResult* res, gpointer) {
                GErrorText err;
                JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(src), res, &err.error);
                if (v)
                    g_object_unref(v);
                else
                    log::warn(kTarget, "the page could not be told the window's state",
                              {log::f("error", err.text())});
            },
            nullptr);
    }

    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        impl->iconified = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        if (!impl->iconified) impl->unmapped = false;
        impl->tell_sight();
        return FALSE;
    }

    static gboolean on_visibility(GtkWidget*, GdkEventVisibility* e, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        impl->obscured = e->state == GDK_VISIBILITY_FULLY_OBSCURED;
        impl->unmapped = false;
        impl->tell_sight();
        return FALSE;
    }

    static gboolean on_unmap(GtkWidget*, GdkEvent*, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        impl->unmapped = true;
        impl->tell_sight();
        return FALSE;
    }

    // --- the frame ----------------------------------------------------------
    // Without a compositing window manager GTK draws the client-side frame
    // (the resize border) as a solid band in its own light colours; around a
    // dark page it is a white frame. It takes the colour behind the page.
    GtkCssProvider* frame_css = nullptr;
    std::string frame_colour;

    static void on_frame_colour(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        const char* uri = impl->view ? webkit_web_view_get_uri(impl->view) : nullptr;
        if (acl::context_of_uri(uri ? uri : "") != acl::ExecutionContext::Local) return;
        JSCValue* v = webkit_javascript_result_get_js_value(result);
        if (!jsc_value_is_string(v)) return;
        char* text = jsc_value_to_string(v);
        impl->set_frame_colour(text ? text : "");
        g_free(text);
    }

    void set_frame_colour(const std::string& css_colour) {
        GdkRGBA rgba;
        if (!gdk_rgba_parse(&rgba, css_colour.c_str()) || !window) return;
        // Only an opaque colour: a solid frame has nothing to show through.
        rgba.alpha = 1.0;
        char* text = gdk_rgba_to_string(&rgba);
        std::string colour = text;
        g_free(text);
        if (colour == frame_colour) return;
        frame_colour = colour;
        const std::string css = fmt::format(
            "#kestrovan-main.solid-csd decoration {{ background-color: {0}; border-color: {0}; "
            "box-shadow: none; }}\n"
            "#kestrovan-main {{ background-color: {0}; }}\n",
            colour);
        if (!frame_css) {
            frame_css = gtk_css_provider_new();
            gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(window),
                                                      GTK_STYLE_PROVIDER(frame_css),
                                                      GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        }
        gtk_css_provider_load_from_data(frame_css, css.c_str(), -1, nullptr);
    }

    // --- the window ---------------------------------------------------------
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        // The page decides only while it listens; otherwise the window goes.
        if (impl->listeners.listening(kCloseRequested)) {
            impl->emit_window_event(kCloseRequested, "null");
            return TRUE;
        }
        return FALSE;
    }

    static void on_destroy(GtkWidget*, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        impl->window_alive = false;
        impl->window = nullptr;
        impl->view = nullptr;
        // Events for the page go with it; answers still go out.
        impl->send_outbox();
        gtk_main_quit();
    }

    static gboolean on_configure(GtkWidget* w, GdkEventConfigure*, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(w), &width, &height);
        if (width != impl->last_width || height != impl->last_height) {
            impl->last_width = width;
            impl->last_height = height;
            int scale = gtk_widget_get_scale_factor(w);
            nlohmann::ordered_json j;
            j["width"] = width * scale;
            j["height"] = height * scale;
            impl->emit_window_event(kResized, j.dump());
        }
        return FALSE;
    }

    static gboolean on_button_press(GtkWidget*, GdkEventButton* e, gpointer self) {
        if (e->type == GDK_BUTTON_PRESS)
            static_cast<Impl*>(self)->last_press = Press{e->button, static_cast<gint>(e->x_root),
                                                         static_cast<gint>(e->y_root), e->time};
        return FALSE;
    }

    static gboolean on_button_release(GtkWidget*, GdkEventButton*, gpointer self) {
        static_cast<Impl*>(self)->last_press.reset();
        return FALSE;
    }

    void restore_and_focus_now() {
        if (!window) return;
        gtk_window_deiconify(GTK_WINDOW(window));
        guint32 time = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
        GdkWindow* gw = gtk_widget_get_window(window);
        if (gw && GDK_IS_X11_WINDOW(gw)) time = gdk_x11_get_server_time(gw);
#endif
        gtk_window_present_with_time(GTK_WINDOW(window), time);
    }

    Expected<void, std::string> create_window(const WindowConfig& w,
                                              const std::filesystem::path& data_dir,
                                              shell::WindowScheme scheme) {
        label = w.label;
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_widget_set_name(window, "kestrovan-main");
        gtk_window_set_title(GTK_WINDOW(window), w.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(w.width),
                                    static_cast<int>(w.height));
        if (w.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
        gtk_window_set_resizable(GTK_WINDOW(window), w.resizable);
        gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), w.skip_taskbar);
        gtk_window_set_keep_above(GTK_WINDOW(window), w.always_on_top);
        gtk_window_set_accept_focus(GTK_WINDOW(window), w.focusable);
        if (!w.decorations) {
            // Client-side decoration with an empty title bar: no native
            // title bar, but the resize borders and the shadow stay.
            // The bar is never shown, so it takes no room at all.
            GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
            gtk_widget_set_no_show_all(bar, TRUE);
            gtk_window_set_titlebar(GTK_WINDOW(window), bar);
        }
        if (context->default_window_icon.size() == 32 * 32 * 4) {
            GBytes* b = g_bytes_new_static(context->default_window_icon.data(),
                                           context->default_window_icon.size());
            GdkPixbuf* icon =
                gdk_pixbuf_new_from_bytes(b, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
            gtk_window_set_icon(GTK_WINDOW(window), icon);
            g_object_unref(icon);
            g_bytes_unref(b);
        }

        // Persistent storage below the data folder, so the page's own data
        // survives a restart.
        const auto base = data_dir / "webview";
        const auto cache = base / "cache";
        WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
            "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr);
        web_context = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
        webkit_web_context_register_uri_scheme(web_context, kScheme, &Impl::on_scheme_request, this,
                                               nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
        webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
        if (automation)
            automation = gtk::allow_automation(
                web_context, [this] { return view; }, identity.name, identity.version);

        content = webkit_user_content_manager_new();
        g_signal_connect(content, "script-message-with-reply-received::kestrovan",
                         G_CALLBACK(&Impl::on_message), this);
        if (!webkit_user_content_manager_register_script_message_handler_with_reply(
                content, kHandlerName, nullptr))
            return fail(std::string("the page's message handler could not be registered"));
        WebKitUserScript* shim =
            webkit_user_script_new(kReplyShim, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, shim);
        webkit_user_script_unref(shim);
        WebKitUserScript* sight =
            webkit_user_script_new(kSightScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, sight);
        webkit_user_script_unref(sight);
        g_signal_connect(content, "script-message-received::kestrovanFrame",
                         G_CALLBACK(&Impl::on_frame_colour), this);
        if (webkit_user_content_manager_register_script_message_handler(content,
                                                                        kFrameHandlerName)) {
            WebKitUserScript* frame =
                webkit_user_script_new(kFrameColourScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
            webkit_user_content_manager_add_script(content, frame);
            webkit_user_script_unref(frame);
        }

        view = WEBKIT_WEB_VIEW(g_object_new(
            WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content,
            "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
        // Until the page paints, the window and the view show the background
        // of the theme the page will open in, not GTK's or WebKit's white.
        const char* backdrop = first_background(scheme);
        GdkRGBA backdrop_rgba;
        if (gdk_rgba_parse(&backdrop_rgba, backdrop))
            webkit_web_view_set_background_color(view, &backdrop_rgba);
        set_frame_colour(backdrop);
        WebKitSettings* settings = webkit_web_view_get_settings(view);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
        webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
        webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

        g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
        g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), this);
        g_signal_connect(view, "web-process-terminated",
                         G_CALLBACK(&Impl::on_web_process_terminated), this);
        g_signal_connect(view, "button-press-event", G_CALLBACK(&Impl::on_button_press), this);
        g_signal_connect(view, "button-release-event", G_CALLBACK(&Impl::on_button_release), this);
        g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::on_delete), this);
        g_signal_connect(window, "destroy", G_CALLBACK(&Impl::on_destroy), this);
        g_signal_connect(window, "configure-event", G_CALLBACK(&Impl::on_configure), this);
        gtk_widget_add_events(window, GDK_VISIBILITY_NOTIFY_MASK | GDK_STRUCTURE_MASK);
        g_signal_connect(window, "window-state-event", G_CALLBACK(&Impl::on_window_state), this);
        g_signal_connect(window, "visibility-notify-event", G_CALLBACK(&Impl::on_visibility), this);
        g_signal_connect(window, "unmap-event", G_CALLBACK(&Impl::on_unmap), this);

        // The minimum is the page's: asked of the web view, GTK turns it into
        // the window's geometry hints with the client-side frame added.
        if (w.min_width || w.min_height)
            gtk_widget_set_size_request(GTK_WIDGET(view),
                                        static_cast<int>(w.min_width.value_or(-1)),
                                        static_cast<int>(w.min_height.value_or(-1)));
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        window_alive = true;
        start_uri = "kestrovan://localhost/" + w.url;
        webkit_web_view_load_uri(view, start_uri.c_str());
        if (w.visible) {
            gtk_widget_show_all(window);
            if (w.focus) gtk_window_present(GTK_WINDOW(window));
        }
        return {};
    }

    // --- facilities ---------------------------------------------------------
    void minimize() override {
        if (window) gtk_window_iconify(GTK_WINDOW(window));
    }
    void maximize() override {
        if (window) gtk_window_maximize(GTK_WINDOW(window));
    }
    void unmaximize() override {
        if (window) gtk_window_unmaximize(GTK_WINDOW(window));
    }
    bool is_maximized() override {
        return window && gtk_window_is_maximized(GTK_WINDOW(window));
    }
    void destroy() override {
        // After the answer has gone out.
        queue->push([this] {
            if (window) gtk_widget_destroy(window);
        });
    }
    void close() override {
        queue->push([this] {
            if (window) gtk_window_close(GTK_WINDOW(window));
        });
    }
    Expected<void, std::string> start_dragging() override {
        if (!window) return fail(std::string("the window is gone"));
        if (!last_press) return fail(std::string("no mouse button is pressed on the window"));
        gtk_window_begin_move_drag(GTK_WINDOW(window), static_cast<gint>(last_press->button),
                                   last_press->x_root, last_press->y_root, last_press->time);
        last_press.reset();
        return {};
    }

    struct FolderChoice {
        GtkFileChooserNative* chooser;
        shell::Responder respond;
    };

    static void on_folder_response(GtkNativeDialog* dialog, gint response, gpointer data) {
        auto* choice = static_cast<FolderChoice*>(data);
        if (response == GTK_RESPONSE_ACCEPT) {
            char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
            if (name) {
                choice->respond.ok(nlohmann::json(lossy_utf8(name)).dump());
                g_free(name);
            } else {
                choice->respond.ok("null");
            }
        } else {
            choice->respond.ok("null");
        }
        g_object_unref(choice->chooser);
        delete choice;
    }

    void choose_folder(const std::optional<std::string>& title, shell::Responder respond) override {
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            title ? title->c_str() : "Choose a folder", window ? GTK_WINDOW(window) : nullptr,
            GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
        // Recent files mean nothing when a folder is asked for: start at home.
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), g_get_home_dir());
        auto* choice = new FolderChoice{chooser, std::move(respond)};
        g_signal_connect(chooser, "response", G_CALLBACK(&Impl::on_folder_response), choice);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    }

    // --- notifications -------------------------------------------------------
    // The notification service is asked over D-Bus without ever waiting for
    // it on this thread: a service that is slow to start (or never answers)
    // must not freeze the window. Connecting to the bus is asynchronous too.
    void notification_server_available(std::function<void(bool)> done) override {
        call_notifications("GetServerInformation", nullptr, G_VARIANT_TYPE("(ssss)"),
                           [done = std::move(done)](GVariant* reply, const std::string& error) {
                               if (!reply)
                                   log::debug(kTarget, "no notification service",
                                              {log::f("error", error)});
                               done(reply != nullptr);
                           });
    }

    void notify(const std::string& title, const std::string& body,
                std::function<void(Expected<void, std::string>)> done) override {
        // Servers read markup in what they show; the page's texts are plain.
        std::string t = lossy_utf8(title);
        std::string b = lossy_utf8(body);
        char* et = g_markup_escape_text(t.c_str(), -1);
        char* eb = g_markup_escape_text(b.c_str(), -1);
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                              g_variant_new_string(identity.identifier.c_str()));
        GVariant* params = g_variant_new("(susssasa{sv}i)", identity.name.c_str(), 0u, "", et, eb,
                                         &actions, &hints, -1);
        g_free(et);
        g_free(eb);
        call_notifications("Notify", params, G_VARIANT_TYPE("(u)"),
                           [done = std::move(done)](GVariant* reply, const std::string& error) {
                               if (reply)
                                   done({});
                               else
                                   done(fail(error));
                           });
    }

    // The session bus, reached once; calls made while it is being reached
    // wait in `waiting`. Shared with the callbacks so that none outlives it.
    struct SessionBus {
        GDBusConnection* connection = nullptr;
        bool connecting = false;
        std::vector<std::function<void(GDBusConnection*)>> waiting;
        SessionBus() = default;
        SessionBus(const SessionBus&) = delete;
        SessionBus& operator=(const SessionBus&) = delete;
        ~SessionBus() {
            if (connection) g_object_unref(connection);
        }
    };
    std::shared_ptr<SessionBus> session_bus = std::make_shared<SessionBus>();

    static void with_session_bus(const std::shared_ptr<SessionBus>& bus,
                                 std::function<void(GDBusConnection*)> then) {
        if (bus->connection && g_dbus_connection_is_closed(bus->connection)) {
            g_object_unref(bus->connection);
            bus->connection = nullptr;
        }
        if (bus->connection) return then(bus->connection);
        bus->waiting.push_back(std::move(then));
        if (bus->connecting) return;
        bus->connecting = true;
        g_bus_get(G_BUS_TYPE_SESSION, nullptr, &Impl::on_session_bus,
                  new std::shared_ptr<SessionBus>(bus));
    }

    static void on_session_bus(GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<SessionBus>> own(
            static_cast<std::shared_ptr<SessionBus>*>(data));
        auto& bus = **own;
        GErrorText err;
        bus.connection = g_bus_get_finish(result, &err.error);
        bus.connecting = false;
        if (!bus.connection)
            log::warn(kTarget, "the session bus could not be reached",
                      {log::f("error", err.text())});
        auto waiting = std::move(bus.waiting);
        bus.waiting.clear();
        for (auto& w : waiting) w(bus.connection);
    }

    using BusReply = std::function<void(GVariant* reply, const std::string& error)>;

    static void on_bus_reply(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<BusReply> done(static_cast<BusReply*>(data));
        GErrorText err;
        GVariant* reply =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err.error);
        (*done)(reply, reply ? std::string() : err.text());
        if (reply) g_variant_unref(reply);
    }

    void call_notifications(const char* method, GVariant* params, const GVariantType* reply_type,
                            BusReply done) {
        GVariant* owned = params ? g_variant_ref_sink(params) : nullptr;
        with_session_bus(session_bus, [owned, method, reply_type,
                                       done = std::move(done)](GDBusConnection* connection) {
            if (!connection) {
                if (owned) g_variant_unref(owned);
                done(nullptr, "the session bus could not be reached");
                return;
            }
            g_dbus_connection_call(
                connection, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                "org.freedesktop.Notifications", method, owned, reply_type, G_DBUS_CALL_FLAGS_NONE,
                -1, nullptr, &Impl::on_bus_reply, new BusReply(done));
            if (owned) g_variant_unref(owned);
        });
    }

    Expected<void, std::string> open_address(const std::string& address) override {
        GErrorText err;
        if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &err.error)) {
            log::warn(kTarget, "could not open the address", {log::f("error", err.text())});
            return fail(err.text());
        }
        return {};
    }
};

GtkShell::GtkShell() : impl_(std::make_unique<Impl>()) {
    impl_->owner = this;
}

GtkShell::~GtkShell() {
    impl_->queue->close();
    impl_->dispatch.reset();
}

Expected<int, std::string> GtkShell::run(shell::Builder builder,
                                         std::shared_ptr<const AppContext> context) {
    auto& d = *impl_;
    d.main_thread = std::this_thread::get_id();
    if (!context || !context->assets || !context->authority)
        return fail(std::string("the window needs the application context"));
    const WindowConfig* w = context->window("main");
    if (!w) return fail(std::string("the application context has no window \"main\""));
    if (!gtk_init_check(nullptr, nullptr)) {
        log::error(kTarget, "the display could not be opened",
                   {log::f("display", g_getenv("DISPLAY") ? g_getenv("DISPLAY") : "")});
        return fail(std::string("cannot open the display"));
    }
    // Before the first web view: WebKit reads its renderer then.
    choose_renderer(gdk_display_get_default());
    g_set_application_name(context->config.product_name.c_str());
    gtk_window_set_default_icon_name("com.kestrovan.windows");
    d.context = std::move(context);
    d.identity = shell::AppIdentity{d.context->config.product_name,
                                    d.context->config.version.text(), d.context->config.identifier};
    d.builder = std::move(builder);
    d.handle = std::make_shared<Impl::Handle>(&d);
    d.dispatch = std::make_unique<shell::DispatchThread>(
        [&d](shell::Request r) {
            return d.builder->handler ? d.builder->handler(std::move(r)) : false;
        },
        [](const shell::Request& r) {
            r.respond.err(fmt::format("command {} not found", r.command));
        },
        // A long command claims its cancellation token when it arrives, so a
        // cancel sent right behind it stops it even while it waits its turn.
        d.builder->on_received);
    if (auto made = d.create_window(*w, d.builder->data_dir, d.builder->first_scheme); !made)
        return fail(made.error());
    if (d.builder->setup) d.builder->setup(d.handle);
    d.running = true;
    gtk_main();
    d.ended = true;
    d.running = false;
    if (d.frame_css) {
        gtk_style_context_remove_provider_for_screen(gdk_screen_get_default(),
                                                     GTK_STYLE_PROVIDER(d.frame_css));
        g_object_unref(d.frame_css);
        d.frame_css = nullptr;
    }
    d.queue->close();
    // Commands still running finish on the dispatcher; nobody hears them.
    d.dispatch.reset();
    if (d.view == nullptr && d.content) {
        g_object_unref(d.content);
        d.content = nullptr;
    }
    return d.exit_status;
}

void GtkShell::allow_automation() {
    impl_->automation = gtk::automation_built();
}

bool GtkShell::second_instance() {
    auto& d = *impl_;
    // Before the loop runs the window is still to come; after, it is gone.
    if (!d.running.load()) return !d.ended.load();
    auto act = [&d] {
        if (!d.window_alive.load()) return false;
        if (d.builder && d.builder->on_second_instance) d.builder->on_second_instance(d.handle);
        return true;
    };
    if (std::this_thread::get_id() == d.main_thread) return act();
    // Taken only once the window's thread has acted on it: work queued as
    // the loop ends is dropped with the queue, and the launch would then
    // find no window. The outcome is settled when the queued work is
    // released, whether it ran or was dropped.
    struct Outcome {
        std::mutex mutex;
        std::condition_variable cv;
        bool settled = false;
        bool taken = false;
    };
    struct Settle {
        std::shared_ptr<Outcome> outcome;
        bool taken = false;
        ~Settle() {
            std::lock_guard g(outcome->mutex);
            outcome->settled = true;
            outcome->taken = taken;
            outcome->cv.notify_all();
        }
    };
    auto outcome = std::make_shared<Outcome>();
    auto settle = std::make_shared<Settle>();
    settle->outcome = outcome;
    d.queue->push([act, settle = std::move(settle)] { settle->taken = act(); });
    std::unique_lock lock(outcome->mutex);
    if (!outcome->cv.wait_for(lock, d.second_instance_wait, [&] { return outcome->settled; }))
        return !d.ended.load();
    return outcome->taken;
}

void GtkShell::set_second_instance_wait(std::chrono::milliseconds limit) {
    impl_->second_instance_wait = limit;
}

void GtkShell::set_event_spacing(std::chrono::milliseconds spacing) {
    impl_->event_spacing = spacing;
}

void GtkShell::post(std::function<void()> work) {
    impl_->queue->push(std::move(work));
}

std::shared_ptr<shell::AppHandle> GtkShell::app() const {
    return impl_->handle;
}

namespace {

struct EvalRequest {
    std::function<void(bool, std::string)> done;
};

void on_eval_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<EvalRequest> req(static_cast<EvalRequest*>(data));
    GErrorText err;
    JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                        result, &err.error);
    if (!v) {
        req->done(false, err.text());
        return;
    }
    std::string json = "null";
    if (!jsc_value_is_undefined(v)) {
        char* j = jsc_value_to_json(v, 0);
        if (j) json = j;
        g_free(j);
    }
    g_object_unref(v);
    req->done(true, json);
}

void on_snapshot_done(GObject* source, GAsyncResult* result, gpointer data) {
    auto* pair = static_cast<std::pair<std::string, std::function<void(bool, std::string)>>*>(data);
    std::unique_ptr<std::pair<std::string, std::function<void(bool, std::string)>>> own(pair);
    GErrorText err;
    cairo_surface_t* s =
        webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &err.error);
    if (!s) {
        own->second(false, err.text());
        return;
    }
    auto rc = cairo_surface_write_to_png(s, own->first.c_str());
    cairo_surface_destroy(s);
    own->second(rc == CAIRO_STATUS_SUCCESS, rc == CAIRO_STATUS_SUCCESS ? "" : "write failed");
}

}  // namespace

void GtkShell::evaluate(const std::string& body,
                        std::function<void(bool ok, std::string json)> done) {
    auto& d = *impl_;
    if (!d.view) return done(false, "the window is gone");
    webkit_web_view_call_async_javascript_function(d.view, body.c_str(), -1, nullptr, nullptr,
                                                   nullptr, nullptr, &on_eval_done,
                                                   new EvalRequest{std::move(done)});
}

void GtkShell::snapshot(const std::string& png_path,
                        std::function<void(bool ok, std::string)> done) {
    auto& d = *impl_;
    if (!d.view) return done(false, "the window is gone");
    webkit_web_view_get_snapshot(d.view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                 WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, &on_snapshot_done,
                                 new std::pair<std::string, std::function<void(bool, std::string)>>(
                                     png_path, std::move(done)));
}

WindowState GtkShell::window_state() const {
    auto& d = *impl_;
    WindowState s;
    if (!d.window) return s;
    auto* win = GTK_WINDOW(d.window);
    gtk_window_get_position(win, &s.x, &s.y);
    gtk_window_get_size(win, &s.width, &s.height);
    s.maximized = gtk_window_is_maximized(win);
    s.focused = gtk_window_is_active(win);
    s.visible = gtk_widget_get_visible(d.window);
    s.decorated = gtk_window_get_decorated(win);
    s.has_titlebar_widget = gtk_window_get_titlebar(win) != nullptr;
    s.close_listened = d.listeners.listening(kCloseRequested);
    if (GdkWindow* gw = gtk_widget_get_window(d.window)) {
        auto state = gdk_window_get_state(gw);
        s.iconified = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        GdkWMDecoration deco{};
        if (gdk_window_get_decorations(gw, &deco)) s.decorated = deco != 0;
    }
#ifdef GDK_WINDOWING_X11
    if (GdkWindow* gw = gtk_widget_get_window(d.window); gw && GDK_IS_X11_WINDOW(gw))
        s.xid = gdk_x11_window_get_xid(gw);
#endif
    if (d.view) {
        const char* uri = webkit_web_view_get_uri(d.view);
        s.uri = uri ? uri : "";
    }
    return s;
}

void GtkShell::load_foreign_html(const std::string& html, const std::string& base_uri) {
    auto& d = *impl_;
    if (!d.view) return;
    d.bypass_next_navigation = true;
    webkit_web_view_load_html(d.view, html.c_str(), base_uri.c_str());
}

void GtkShell::load_uri(const std::string& uri) {
    auto& d = *impl_;
    if (d.view) webkit_web_view_load_uri(d.view, uri.c_str());
}

}  // namespace kv::gtk
