#pragma once
// Whether this build runs under ThreadSanitizer: Clang tells it as a feature, not a macro.

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUORVELLA_TEST_UNDER_TSAN 1
#endif
#endif
