// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Drops the automatic repeats of a held push-to-talk key before they reach the web
// view. X11 (with detectable auto-repeat, which GDK turns on) reports a held key as
// one press followed by further presses and a single release; the page ignores those
// repeats anyway, so the window's shell filters them and neither the web view nor the
// page wakes 25 times a second while the user talks. Other keys keep their repeats
// (a held Backspace in a form field).
#pragma once

namespace app {

class KeyRepeatFilter {
public:
    // key is the physical key code; filtered whether this key is the one filtered.
    // Returns false for a press that repeats a press not yet released.
    bool Press(unsigned key, bool filtered) {
        if (!filtered) return true;
        if (holding_ && held_ == key) return false;
        holding_ = true;
        held_ = key;
        return true;
    }
    // Whether a press the display server marks as a repeat repeats the press this filter
    // holds, so that it can be dropped before the toolkit handles it. A marked repeat of
    // a key not held (pressed while another window had the focus) is left to Press.
    bool RepeatOfHeld(unsigned key, bool markedRepeat) const { return markedRepeat && holding_ && held_ == key; }
    void Release(unsigned key) {
        if (holding_ && held_ == key) holding_ = false;
    }
    // The release of a key held while the window loses the focus goes elsewhere: the
    // next press is a new one.
    void FocusLost() { holding_ = false; }

private:
    bool holding_ = false;
    unsigned held_ = 0;
};

}  // namespace app
