// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Under X the server's repeats of a held key come as XInput 2 presses marked as repeats,
// and GDK answers each with requests of its own (the window's user time, a look at the
// window manager's hints) before the window's key handler can drop it: 25 times a second
// while the user holds Space, about half a per cent of a core. This drops the repeats of
// the key the filter holds before GDK translates them. Without X, or without XInput 2,
// it does nothing and the window's handler drops them as before.
#pragma once

#include "app/key_repeat.hpp"

namespace app {

class ServerRepeatDrop {
public:
    explicit ServerRepeatDrop(const KeyRepeatFilter& filter);
    ~ServerRepeatDrop();
    ServerRepeatDrop(const ServerRepeatDrop&) = delete;
    ServerRepeatDrop& operator=(const ServerRepeatDrop&) = delete;

    const KeyRepeatFilter& filter;
    int xiOpcode = -1;  // XInput's major opcode, or -1 while nothing is filtered
};

}  // namespace app
