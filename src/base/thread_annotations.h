// Clang's thread-safety attributes, under short names. The clang builds (the lint's, the fuzzers')
// compile with -Wthread-safety -Werror=thread-safety, so a member read or written without the mutex
// that guards it fails there; other compilers see nothing.
#pragma once

#if defined(__clang__)
#define ALPHACUT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ALPHACUT_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (Mutex).
#define CAPABILITY(name) ALPHACUT_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock for their lifetime (MutexLock).
#define SCOPED_CAPABILITY ALPHACUT_THREAD_ANNOTATION(scoped_lockable)
// A member read or written only while `mutex` is held.
#define GUARDED_BY(mutex) ALPHACUT_THREAD_ANNOTATION(guarded_by(mutex))
// A pointer whose target is read or written only while `mutex` is held.
#define PT_GUARDED_BY(mutex) ALPHACUT_THREAD_ANNOTATION(pt_guarded_by(mutex))
// A function its caller must call holding (REQUIRES) or not holding (EXCLUDES) these.
#define REQUIRES(...) ALPHACUT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) ALPHACUT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that takes, tries to take, or gives back these.
#define ACQUIRE(...) ALPHACUT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ALPHACUT_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RELEASE(...) ALPHACUT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function the analysis does not look into; say why where it is used.
#define NO_THREAD_SAFETY_ANALYSIS ALPHACUT_THREAD_ANNOTATION(no_thread_safety_analysis)
