# kv_wide_paths(<target>): a module library with run-time chosen AVX2 and
# AVX-512 forms. Windows callers keep the stack less aligned than 32- and
# 64-byte vectors want (4 bytes on 32-bit, 16 on 64-bit), and GCC cannot
# realign it on 64-bit Windows; there the vector moves are assembled as their
# unaligned forms (same speed on aligned data), so a spilled vector can never
# fault. The wide forms also realign the stack on entry (cpu_paths.h).
function(kv_wide_paths target)
  if(WIN32 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wa,-muse-unaligned-vector-move)
  endif()
endfunction()
