#pragma once
// The native WebKit view of a window, for the shell's own media set-up and for test hosts that need a WebKit
// setting of their own. The application's API (shell/app.hpp) never shows it.
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "shell/app.hpp"

namespace kiv::shell {

// Main thread: the view of window `label`, or nullptr when there is no such window.
WebKitWebView* native_view(AppHandle& app, const std::string& label);

// Runs `fn` on the main thread with the view of window `label`; false when the shell cannot take the request
// (the application has ended). A window gone by then is skipped.
bool with_native_view(AppHandle& app, const std::string& label, std::function<void(WebKitWebView*)> fn);

}  // namespace kiv::shell
