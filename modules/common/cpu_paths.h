// Instruction-set paths of the processing routines. Every routine has a
// baseline (SSE2) form; where it has wider forms, the widest one the processor
// offers is chosen once, when the library loads. The wider forms use the same
// IEEE operations in the same order and no fused multiply-add, so every path
// gives the same bits; tests run each path the processor has.
#pragma once

namespace kv {

enum class CpuPath { SSE2, AVX2, AVX512 };
constexpr CpuPath kCpuPaths[] = {CpuPath::SSE2, CpuPath::AVX2, CpuPath::AVX512};

inline const char* CpuPathName(CpuPath p) {
    switch (p) {
        case CpuPath::AVX2: return "AVX2";
        case CpuPath::AVX512: return "AVX-512";
        default: return "SSE2";
    }
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define KV_CPU_PATHS 1
// The wide forms keep 32- and 64-byte vectors on the stack. Windows callers
// guarantee less alignment than GCC assumes there, so each entry into a wide
// form realigns the stack first.
#if defined(_WIN32)
#define KV_WIDE_ENTRY __attribute__((force_align_arg_pointer))
#else
#define KV_WIDE_ENTRY
#endif
#define KV_TARGET_AVX2 __attribute__((target("avx2"))) KV_WIDE_ENTRY
#define KV_TARGET_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx2"))) KV_WIDE_ENTRY
#endif

// Whether the processor (and the system, which must save the wide registers)
// offers a path.
inline bool CpuPathSupported(CpuPath p) {
#if defined(KV_CPU_PATHS)
    __builtin_cpu_init();
    switch (p) {
        case CpuPath::AVX2: return __builtin_cpu_supports("avx2");
        case CpuPath::AVX512:
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
                   __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
                   __builtin_cpu_supports("avx512vl");
        default: return true;
    }
#else
    return p == CpuPath::SSE2;
#endif
}

inline CpuPath BestCpuPath() {
    if (CpuPathSupported(CpuPath::AVX512)) return CpuPath::AVX512;
    if (CpuPathSupported(CpuPath::AVX2)) return CpuPath::AVX2;
    return CpuPath::SSE2;
}

}  // namespace kv
