// WebDriver automation of the window, for end-to-end tests only. The
// automation program (kestrovan-automation, built from the same libraries as
// `kestrovan` with this file compiled with KV_AUTOMATION_BUILD=1) started with
// `--automation` lets WebKitWebDriver drive the real window: the web context allows
// automation, each session WebKitWebDriver starts learns the program's name
// and version, and its request for a browsing context is answered with the
// window's own web view (created controlled by automation). `kestrovan`
// has none of it: `automation_built` is false there and `allow_automation`
// does nothing, so no automation session can ever start.
//
// Threads: main thread only, like everything GTK and WebKit.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

namespace kv::gtk {

// Whether this program was built with automation.
bool automation_built();

// Allows automation on `context`. `view` answers the web view a session
// drives (null while there is none); it is kept as long as the context lives.
// Answers false, having done nothing, in `kestrovan`.
bool allow_automation(WebKitWebContext* context, std::function<WebKitWebView*()> view,
                      const std::string& name, const std::string& version);

}  // namespace kv::gtk
