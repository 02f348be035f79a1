// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Leak-checker settings for binaries that open the sound devices. ALSA's PCM plugins
// keep state that is never freed; it is allocated inside snd_pcm_open by a plugin
// that is unloaded before the report, so the full stack (slow unwinding) is needed
// to recognise it. Only used when built with a sanitizer.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:snd_pcm_open\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
