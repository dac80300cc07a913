// Annotations for clang's thread-safety analysis (-Wthread-safety). They state which lock guards
// a field and which locks a function expects, takes or releases, so that the compiler checks the
// locking. Under other compilers they expand to nothing.
//
//   Mutex mu_;
//   int count_ GUARDED_BY(mu_);
//   void Bump() REQUIRES(mu_);   // the caller holds mu_
//   int Count() EXCLUDES(mu_);   // takes mu_ itself
#pragma once

#if defined(__clang__)
#define MIVO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define MIVO_THREAD_ANNOTATION(x)
#endif

// A type that is a lock ("mutex" in the compiler's messages).
#define CAPABILITY(name) MIVO_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock from construction to destruction.
#define SCOPED_CAPABILITY MIVO_THREAD_ANNOTATION(scoped_lockable)

// A field that is read and written only with the lock held.
#define GUARDED_BY(x) MIVO_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose target is read and written only with the lock held.
#define PT_GUARDED_BY(x) MIVO_THREAD_ANNOTATION(pt_guarded_by(x))

// Lock order: this lock is taken before / after the named ones.
#define ACQUIRED_BEFORE(...) MIVO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) MIVO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// The caller holds the locks, exclusively or shared.
#define REQUIRES(...) MIVO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) MIVO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define EXCLUSIVE_LOCKS_REQUIRED(...) REQUIRES(__VA_ARGS__)
#define SHARED_LOCKS_REQUIRED(...) REQUIRES_SHARED(__VA_ARGS__)

// The function takes or releases the locks.
#define ACQUIRE(...) MIVO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) MIVO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) MIVO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) MIVO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) MIVO_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) MIVO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// The caller must not hold the locks: the function takes them itself.
#define EXCLUDES(...) MIVO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define LOCKS_EXCLUDED(...) EXCLUDES(__VA_ARGS__)

// Tells the analysis that the lock is held here (checked at run time by the lock, if at all).
#define ASSERT_CAPABILITY(x) MIVO_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) MIVO_THREAD_ANNOTATION(assert_shared_capability(x))

// The function returns a reference to the lock.
#define RETURN_CAPABILITY(x) MIVO_THREAD_ANNOTATION(lock_returned(x))

// Turns the analysis off for one function whose locking it cannot follow; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS MIVO_THREAD_ANNOTATION(no_thread_safety_analysis)
