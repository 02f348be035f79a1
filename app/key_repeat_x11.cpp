// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "app/key_repeat_x11.hpp"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>
#endif

namespace app {

namespace {

#ifdef GDK_WINDOWING_X11
// GDK has fetched the event's XInput data before it runs the filters.
GdkFilterReturn onEvent(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    const auto* d = static_cast<const ServerRepeatDrop*>(data);
    const auto* ev = static_cast<const XEvent*>(xevent);
    if (ev->type != GenericEvent || ev->xcookie.extension != d->xiOpcode || ev->xcookie.evtype != XI_KeyPress ||
        ev->xcookie.data == nullptr)
        return GDK_FILTER_CONTINUE;
    const auto* key = static_cast<const XIDeviceEvent*>(ev->xcookie.data);
    const bool repeat = (key->flags & XIKeyRepeat) != 0;
    return d->filter.RepeatOfHeld(static_cast<unsigned>(key->detail), repeat) ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
}
#endif

}  // namespace

ServerRepeatDrop::ServerRepeatDrop(const KeyRepeatFilter& f) : filter(f) {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
    int opcode = 0, event = 0, error = 0;
    if (!XQueryExtension(GDK_DISPLAY_XDISPLAY(display), "XInputExtension", &opcode, &event, &error)) return;
    xiOpcode = opcode;
    gdk_window_add_filter(nullptr, onEvent, this);
#endif
}

ServerRepeatDrop::~ServerRepeatDrop() {
#ifdef GDK_WINDOWING_X11
    if (xiOpcode >= 0) gdk_window_remove_filter(nullptr, onEvent, this);
#endif
}

}  // namespace app
