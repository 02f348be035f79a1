// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "app/global_key.hpp"

#include "app/shortcut_portal.hpp"

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <cctype>

namespace app {

// Kept on the heap so that the address given to GDK as filter data stays fixed. A code of 0 means
// that nothing is grabbed.
struct GlobalKey::Grab {
    std::function<void(bool)> onKey;
    bool down = false;
#ifdef GDK_WINDOWING_X11
    Display* dpy = nullptr;
    Window root = 0;
    KeyCode code = 0;
    GdkWindow* rootWindow = nullptr;
#endif
};

namespace {

#ifdef GDK_WINDOWING_X11
// The key's presses and releases, whichever window has the focus; a held key that
// repeats gives further presses only, which change nothing.
GdkFilterReturn onRootEvent(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* g = static_cast<GlobalKey::Grab*>(data);
    auto* ev = static_cast<XEvent*>(xevent);
    if ((ev->type != KeyPress && ev->type != KeyRelease) || ev->xkey.keycode != g->code) return GDK_FILTER_CONTINUE;
    const bool down = ev->type == KeyPress;
    // The sequence press, press, press, release calls onKey twice: once with true and once with
    // false.
    if (down != g->down) {
        g->down = down;
        if (g->onKey) g->onKey(down);
    }
    return GDK_FILTER_REMOVE;
}

// The key with Caps Lock and Num Lock in every state, so that neither stops it.
constexpr unsigned kLockStates[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

void ungrab(GlobalKey::Grab& g) {
    // The filter holds the address of g, so it must be removed before the record is freed.
    if (g.rootWindow) gdk_window_remove_filter(g.rootWindow, onRootEvent, &g);
    g.rootWindow = nullptr;
    if (g.code == 0) return;
    for (unsigned m : kLockStates) XUngrabKey(g.dpy, g.code, m, g.root);
    XFlush(g.dpy);
    g.code = 0;
}

KeySym keysymOf(const std::string& name) {
    KeySym sym = XStringToKeysym(name.c_str());
    // Only the first letter is raised for the second try; the rest of the name must already have
    // X11's spelling.
    if (sym != NoSymbol || name.empty()) return sym;
    // "f9" as well as "F9"; "pause" as well as "Pause".
    std::string cap = name;
    cap[0] = char(std::toupper(static_cast<unsigned char>(cap[0])));
    return XStringToKeysym(cap.c_str());
}
#endif

}  // namespace

GlobalKey::GlobalKey() : grab_(std::make_unique<Grab>()) {
    GdkDisplay* display = gdk_display_get_default();
#ifdef GDK_WINDOWING_X11
    if (display && GDK_IS_X11_DISPLAY(display)) {
        grab_->dpy = GDK_DISPLAY_XDISPLAY(display);
        grab_->root = DefaultRootWindow(grab_->dpy);
        Bool supported = False;
        // Without this mode a held key that repeats sends release and press pairs, which would
        // look like the user letting go.
        XkbSetDetectableAutoRepeat(grab_->dpy, True, &supported);
        return;
    }
#endif
#ifdef GDK_WINDOWING_WAYLAND
    if (display && GDK_IS_WAYLAND_DISPLAY(display)) {
        portal_ = ShortcutPortal::open();
        if (!portal_) unavailable_ = "this Wayland desktop offers no global keys (no global-shortcuts portal)";
        return;
    }
#endif
    unavailable_ = "this desktop offers no global keys";
}

GlobalKey::~GlobalKey() {
#ifdef GDK_WINDOWING_X11
    if (grab_->dpy) ungrab(*grab_);
#endif
}

void GlobalKey::set(const std::string& name, std::function<void(bool)> onKey,
                    std::function<void(const std::string&)> done) {
    if (!unavailable_.empty()) return done(name.empty() ? std::string() : unavailable_);
    if (portal_) return portal_->bind(name, std::move(onKey), std::move(done));
    done(GrabX11(name, std::move(onKey)));
}

std::string GlobalKey::GrabX11(const std::string& name, std::function<void(bool)> onKey) {
#ifdef GDK_WINDOWING_X11
    Grab& g = *grab_;
    // A key held while it is replaced counts as released.
    if (g.down && g.onKey) g.onKey(false);
    g.down = false;
    ungrab(g);
    g.onKey = nullptr;
    if (name.empty()) return {};
    const KeySym sym = keysymOf(name);
    if (sym == NoSymbol) return "the key \"" + name + "\" is not known";
    const KeyCode code = XKeysymToKeycode(g.dpy, sym);
    if (code == 0) return "the key \"" + name + "\" is not on this keyboard";

    GdkDisplay* display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(display);
    for (unsigned m : kLockStates) XGrabKey(g.dpy, code, m, g.root, False, GrabModeAsync, GrabModeAsync);
    XSync(g.dpy, False);
    if (gdk_x11_display_error_trap_pop(display) != 0) {
        // Another program holds the key: give back what was taken.
        gdk_x11_display_error_trap_push(display);
        for (unsigned m : kLockStates) XUngrabKey(g.dpy, code, m, g.root);
        XSync(g.dpy, False);
        gdk_x11_display_error_trap_pop_ignored(display);
        return "the key \"" + name + "\" is taken by another program";
    }
    g.code = code;
    g.onKey = std::move(onKey);
    g.rootWindow = gdk_get_default_root_window();
    gdk_window_add_filter(g.rootWindow, onRootEvent, &g);
    return {};
#else
    (void)onKey;
    return unavailable_;
#endif
}

}  // namespace app
