// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "internal/errors/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

using errors::Error;

TEST(Error, WrapJoinsTextsAndKeepsIdentityReachable) {
    const Error sentinel("fallback");
    Error inner = Error::Wrap("session", sentinel);
    Error outer = Error::Wrap("outer", inner);
    EXPECT_EQ(outer.text(), "outer: session: fallback");
    EXPECT_TRUE(outer.Is(sentinel));
    EXPECT_TRUE(outer.Is(inner));
    // Is walks from wrapper to cause, so a sentinel does not match what wraps it.
    EXPECT_FALSE(sentinel.Is(outer));
}

TEST(Error, SameTextIsNotSameIdentity) {
    const Error a("reconnect");
    const Error b("reconnect");
    EXPECT_FALSE(a.Is(b));
    // The copy shares the node of a.
    Error copy = a;
    EXPECT_TRUE(copy.Is(a));
}

TEST(Error, WithCauseKeepsOwnTextAndErrno) {
    Error e = Error::WithCause("could not be read", Error::FromErrno(ENOENT));
    EXPECT_EQ(e.text(), "could not be read");
    EXPECT_EQ(e.errnoValue(), ENOENT);
    EXPECT_EQ(Error::Errno("read key", EACCES).text(), "read key: Permission denied");
}
