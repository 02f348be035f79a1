// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Counts the calls of operator new and delete that chosen threads make, for tests of
// code that must not allocate (the sound callbacks). Linking alloc_count.cpp into a test
// program replaces the global operator new and delete with counting ones that use
// malloc and free.
#pragma once

#include <cstdint>

namespace testing_support {

// Turns counting on or off for the calling thread (off at a thread's start).
void CountAllocations(bool on);
// How many allocations the counting threads made since the program started.
uint64_t Allocations();
// How many blocks the counting threads gave back (freeing may take the allocator's
// locks as allocating does).
uint64_t Frees();

}  // namespace testing_support
