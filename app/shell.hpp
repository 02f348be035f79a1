// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The desktop web-view shell: one window showing the page carried in the program,
// with named operations the page calls as promises (JSON in, JSON out), window-size
// operations, and start-up / shut-down hooks. GTK and WebKit stay inside shell.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <stop_token>
#include <string>

#include "internal/errors/error.hpp"

namespace app {

// What the hooks receive: stop is cancelled when the window has closed, once the
// shut-down hook has returned; quit asks the shell to close the window and may be called
// from any thread.
struct ShellContext {
    std::stop_token stop;
    std::function<void()> quit;
    // The global push-to-talk key, which works while other windows have the focus.
    // keyUnavailable is empty where the desktop lets the shell have one, else it says
    // why not. setGlobalKey (any thread) replaces the key: an empty name releases it;
    // onKey(true/false) runs on the window's thread when the key goes down or up;
    // onProblem runs once with an empty text when the key is taken and with the reason
    // when it is not. Unset where there is no such key.
    std::string keyUnavailable;
    std::function<void(const std::string& key, std::function<void(bool down)> onKey,
                       std::function<void(const std::string& problem)> onProblem)>
        setGlobalKey;
    // Desktop notifications. inFront (any thread) says whether the window has the focus
    // and is not minimised. notify (any thread) shows one through the desktop's
    // notification service; activating it brings the window to the front.
    std::function<bool()> inFront;
    std::function<void(const std::string& title, const std::string& body)> notify;
};

// A bound operation: the JSON text of the page's argument ("null" when none) in, the
// JSON text of the result out. An error rejects the page's promise with its text.
// Operations run on worker threads, never on the window's thread.
using Binding = std::function<errors::Result<std::string>(const std::string& arg)>;

struct ShellOptions {
    std::string title;
    // The application ID the desktop matches the window to its menu entry and icon by
    // (program name and class); empty keeps GTK's default.
    std::string appId;
    int width = 0, height = 0;
    int minWidth = 0, minHeight = 0;
    uint8_t background[4] = {0, 0, 0, 0xFF};  // RGBA
    // Exposed to the page as window.orvalink.App.<name>(arg).
    std::map<std::string, Binding> bindings;
    // Bindings that only copy state under a short lock, answered on the window's thread
    // without a worker hop (the page follows State up to ten times a second).
    std::set<std::string> inlineBindings;
    // Inline bindings the page may call with {"changed": true}: the answer is then held
    // until it differs from the last one the page was given (looked at ten times a
    // second) or two seconds have passed. A page that follows a snapshot this way asks
    // only when something changed, and no timer runs in it while nothing does.
    std::set<std::string> watchedBindings;
    // When set, the page may have the window draw its level meter (Window.placeMeter):
    // the window then draws the bar over the page's meter from this peak (0 ... 32767;
    // the microphone's or the received voice's, as the page says) ten times a second
    // while the window shows, and onMeterPlaced says whether it does.
    std::function<int(bool mic)> meterPeak;
    std::function<void(bool)> onMeterPlaced;
    // Bindings that take effect one at a time in the order the page called them.
    std::set<std::string> orderedBindings;
    // When set, the window's size is kept in <user state dir>/<stateDir>/window.json: read
    // at start, written at close when keepSize (if set) says the size is the user's.
    std::string stateDir;
    std::function<bool()> keepSize;
    std::function<void(const ShellContext&)> onStartup;
    std::function<void(const ShellContext&)> onShutdown;
};

// Shows the window and runs until it is closed (or quit is called). Fails when there is
// no display to open the window on.
errors::Status runShell(const ShellOptions& opts);

}  // namespace app
