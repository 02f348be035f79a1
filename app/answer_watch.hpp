// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The held answers of a watched binding (ShellOptions::watchedBindings): a page's ask
// for a change waits while the answer is the one the page was last given, until the
// answer changes or kMaxWaitUs have passed. Reply is the shell's handle of a call not
// yet answered; times are monotonic microseconds. Used on the window's thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/errors/error.hpp"

namespace app {

template <class Reply>
class AnswerWatch {
public:
    static constexpr int64_t kMaxWaitUs = 2'000'000;

    // Whether a call's argument asks to wait for a change: {"changed": true} only.
    static bool AsksChange(const nlohmann::json& arg) {
        if (!arg.is_object()) return false;
        const auto it = arg.find("changed");
        return it != arg.end() && it->is_boolean() && it->get<bool>();
    }

    // A call, with what its answer is now. True when it is held: the caller answers it
    // later, through Look, or lets it go through Drop. False when the caller answers
    // it now (it is then what the page has).
    bool Ask(const nlohmann::json& arg, const errors::Result<std::string>& now, Reply reply, int64_t nowUs) {
        if (AsksChange(arg) && now && given_ == *now) {
            held_.push_back({std::move(reply), nowUs + kMaxWaitUs});
            return true;
        }
        if (now) given_ = *now;
        return false;
    }

    // A look at the answer now: answer(reply) for each held call when the answer
    // changed (a failure counts as one) or the call's time is up. True while calls are
    // still held.
    template <class Answer>
    bool Look(const errors::Result<std::string>& now, int64_t nowUs, Answer&& answer) {
        const bool changed = !now || given_ != *now;
        if (now) given_ = *now;
        std::erase_if(held_, [&](Held& h) {
            if (!changed && nowUs < h.until) return false;
            answer(h.reply);
            return true;
        });
        return !held_.empty();
    }

    // Lets every held call go unanswered.
    template <class Release>
    void Drop(Release&& release) {
        for (Held& h : held_) release(h.reply);
        held_.clear();
    }

    bool Holding() const { return !held_.empty(); }

private:
    struct Held {
        Reply reply;
        int64_t until;
    };
    std::optional<std::string> given_;  // nothing before the first answer
    std::vector<Held> held_;
};

}  // namespace app
