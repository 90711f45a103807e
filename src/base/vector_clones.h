// Marks a hot loop's function for an AVX2 copy beside the baseline one, chosen once at load time
// by what the processor supports. Both copies run the same operations in the same order (the build
// forbids fused multiply-add), so results are identical; only the vector width differs.
#pragma once

// Not under ThreadSanitizer: the copy is chosen by a resolver that runs before its runtime is up.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__linux__) && \
    !defined(__SANITIZE_THREAD__)
#define AC_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define AC_VECTOR_CLONES
#endif
