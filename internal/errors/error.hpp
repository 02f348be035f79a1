// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Error values of the whole program: a fixed text, an optional wrapped cause and an
// identity, so that callers can recognise sentinel errors through any wrapping.
// Failures are returned as Result<T> (std::expected<T, Error>) or Status.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace errors {

class Error {
public:
    // A plain error with a fixed text. Every constructed error has its own identity;
    // copies share it.
    explicit Error(std::string text);

    // An error with the text "prefix: <cause text>" that keeps the cause reachable.
    static Error Wrap(std::string_view prefix, const Error& cause);
    // An error with its own text that keeps a cause reachable without repeating it.
    static Error WithCause(std::string text, const Error& cause);
    // An error from an errno value: the system's message for it.
    static Error FromErrno(int err);
    // Wrap with the system's message for errno: "prefix: <strerror>".
    static Error Errno(std::string_view prefix, int err);

    const std::string& text() const { return node_->text; }
    const char* what() const { return node_->text.c_str(); }
    // The wrapped cause, or nullptr.
    const Error* cause() const { return node_->cause.get(); }
    // True when this error or any error it wraps is target (same identity).
    bool Is(const Error& target) const;
    // The errno this error (or a cause) was made from, or 0.
    int errnoValue() const;

private:
    struct Node {
        std::string text;
        std::shared_ptr<const Error> cause;
        int sysErr = 0;
    };
    explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
    std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(const Error& e) { return std::unexpected(e); }

}  // namespace errors
