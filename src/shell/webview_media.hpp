#pragma once
// The web views' media permissions: microphone and camera granted to the application's pages without a
// prompt, screen capture refused, media playing without a user gesture.
#include <string>

#include "shell/app.hpp"

namespace kiv::shell {

// "Microphone" or "Camera" (other kinds by their names too).
std::string fmt_media_kind(shell::PermissionKind kind);

// The shell's permission hook: allow for the microphone and the camera (logged), the default otherwise.
shell::PermissionAnswer on_media_permission(const shell::WebView& webview, shell::PermissionKind kind);

// The web-view hook: the first time for a label, switches on media streams, lets media play without a
// gesture and connects the shell's own permission-request handler (user-media requests for an audio or video
// device of the application's own pages allowed, every other user-media request, screen capture, denied;
// other kinds left to the web view). Any thread.
void configure_webview_media(shell::AppHandle& app, const shell::WebView& webview);

}  // namespace kiv::shell
