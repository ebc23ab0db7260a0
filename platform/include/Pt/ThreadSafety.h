#pragma once

/// Annotations for Clang's thread-safety analysis (-Wthread-safety). They
/// name which lock guards which data and which locks a function takes,
/// releases or needs, so that the compiler checks every access. Under other
/// compilers they expand to nothing.
///
/// A lockable class is KIVO_CAPABILITY("mutex"), a scope guard over one is
/// KIVO_SCOPED_CAPABILITY. Data carries KIVO_GUARDED_BY(lock) (or
/// KIVO_PT_GUARDED_BY(lock) for what a pointer points to); a function that
/// runs with a lock held says KIVO_REQUIRES(lock), one that takes the lock
/// itself and must not be entered with it held says KIVO_EXCLUDES(lock).

#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(capability)
#define KIVO_THREAD_ANNOTATION(x) __attribute__((x))
#endif
#endif
#ifndef KIVO_THREAD_ANNOTATION
#define KIVO_THREAD_ANNOTATION(x)
#endif

#define KIVO_CAPABILITY(name) KIVO_THREAD_ANNOTATION(capability(name))
#define KIVO_SCOPED_CAPABILITY KIVO_THREAD_ANNOTATION(scoped_lockable)
#define KIVO_GUARDED_BY(x) KIVO_THREAD_ANNOTATION(guarded_by(x))
#define KIVO_PT_GUARDED_BY(x) KIVO_THREAD_ANNOTATION(pt_guarded_by(x))
#define KIVO_ACQUIRED_BEFORE(...) KIVO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define KIVO_ACQUIRED_AFTER(...) KIVO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define KIVO_REQUIRES(...) KIVO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KIVO_REQUIRES_SHARED(...) KIVO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define KIVO_ACQUIRE(...) KIVO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KIVO_ACQUIRE_SHARED(...) KIVO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define KIVO_RELEASE(...) KIVO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KIVO_RELEASE_SHARED(...) KIVO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define KIVO_RELEASE_GENERIC(...) KIVO_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define KIVO_TRY_ACQUIRE(...) KIVO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define KIVO_TRY_ACQUIRE_SHARED(...) KIVO_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define KIVO_EXCLUDES(...) KIVO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define KIVO_ASSERT_CAPABILITY(x) KIVO_THREAD_ANNOTATION(assert_capability(x))
#define KIVO_RETURN_CAPABILITY(x) KIVO_THREAD_ANNOTATION(lock_returned(x))
/// For a function whose locking the analysis cannot follow (a lock taken in
/// one call and released in another); say in a comment why it is sound.
#define KIVO_NO_THREAD_SAFETY_ANALYSIS KIVO_THREAD_ANNOTATION(no_thread_safety_analysis)
