// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The global push-to-talk key of the desktop shell: a key that reaches the station while
// other windows have the focus. On X11 the key is grabbed on the root window; on Wayland
// it is bound through the desktop's global-shortcuts portal where there is one; elsewhere
// there is none and unavailable() says so. Used on the window's thread only, after GTK is
// initialised; GTK and X11 stay inside global_key.cpp.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace app {

class ShortcutPortal;

class GlobalKey {
public:
    GlobalKey();
    ~GlobalKey();
    GlobalKey(const GlobalKey&) = delete;
    GlobalKey& operator=(const GlobalKey&) = delete;

    // Empty where a key can be had, else why not.
    const std::string& unavailable() const { return unavailable_; }
    // Replaces the key (an empty name releases it). onKey(down) runs on the window's
    // thread for each change of the key's state. done runs once (possibly later, on the
    // window's thread) with an empty text when the key is taken, else the reason it is not.
    void set(const std::string& name, std::function<void(bool down)> onKey,
             std::function<void(const std::string& problem)> done);

    struct Grab;

private:
    std::string GrabX11(const std::string& name, std::function<void(bool down)> onKey);

    std::string unavailable_;
    std::unique_ptr<Grab> grab_;
    std::unique_ptr<ShortcutPortal> portal_;
};

}  // namespace app
