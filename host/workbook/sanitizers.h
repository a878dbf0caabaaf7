// sanitizers.h: XLLHOST_SANITIZED is 1 in a build under AddressSanitizer or
// ThreadSanitizer (gcc says so with its own macros, clang with __has_feature), else 0.
// Such a build puts everything away at exit, for its leak checker, and has an
// allocator of its own whose peak memory says nothing of the plain build's.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define XLLHOST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer) || __has_feature(leak_sanitizer)
#define XLLHOST_SANITIZED 1
#endif
#endif
#ifndef XLLHOST_SANITIZED
#define XLLHOST_SANITIZED 0
#endif
