// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "internal/errors/error.hpp"

#include <cstring>

namespace errors {

Error::Error(std::string text) : node_(std::make_shared<Node>(Node{std::move(text), nullptr, 0})) {}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
    std::string t(prefix);
    t += ": ";
    t += cause.text();
    return Error(std::make_shared<Node>(Node{std::move(t), std::make_shared<Error>(cause), 0}));
}

Error Error::WithCause(std::string text, const Error& cause) {
    return Error(std::make_shared<Node>(Node{std::move(text), std::make_shared<Error>(cause), 0}));
}

Error Error::FromErrno(int err) { return Error(std::make_shared<Node>(Node{std::strerror(err), nullptr, err})); }

Error Error::Errno(std::string_view prefix, int err) { return Wrap(prefix, FromErrno(err)); }

bool Error::Is(const Error& target) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
        // Compares node addresses, not texts.
        if (e->node_ == target.node_) return true;
    }
    return false;
}

int Error::errnoValue() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
        // The outermost nonzero value wins.
        if (e->node_->sysErr != 0) return e->node_->sysErr;
    }
    return 0;
}

}  // namespace errors
