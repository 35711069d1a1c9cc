// The annotations of clang's thread-safety analysis, empty for other compilers: they name the
// mutex that guards a member or that a function needs, so that the clang build (which compiles
// storage with -Werror=thread-safety) refuses code that touches guarded state without its lock.
#pragma once

#if defined(__clang__)
#define TOVANA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TOVANA_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TOVANA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TOVANA_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TOVANA_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TOVANA_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TOVANA_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TOVANA_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TOVANA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TOVANA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TOVANA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TOVANA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TOVANA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TOVANA_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) TOVANA_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TOVANA_THREAD_ANNOTATION(no_thread_safety_analysis)
