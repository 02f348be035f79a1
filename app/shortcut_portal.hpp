// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The desktop's global-shortcuts portal (org.freedesktop.portal.GlobalShortcuts on the
// session bus), where a Wayland desktop offers one: binds the push-to-talk key as one
// shortcut of a portal session and reports when it is pressed and released. Everything
// runs on the default GLib main context (the window's thread); GLib stays inside
// shortcut_portal.cpp.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace app {

class ShortcutPortal {
public:
    // The portal, or null when there is no session bus or no such portal on it.
    static std::unique_ptr<ShortcutPortal> open();
    ~ShortcutPortal();
    ShortcutPortal(const ShortcutPortal&) = delete;
    ShortcutPortal& operator=(const ShortcutPortal&) = delete;

    // Asks the desktop to bind key (its preferred trigger, e.g. "F9") in a new session,
    // closing the previous one; an empty key only closes it. onKey(down) follows the
    // shortcut's activation; done(problem) runs once, with an empty text when bound.
    void bind(const std::string& key, std::function<void(bool down)> onKey,
              std::function<void(const std::string& problem)> done);

    struct Impl;

private:
    explicit ShortcutPortal(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;  // answers still on their way hold it weakly
};

}  // namespace app
