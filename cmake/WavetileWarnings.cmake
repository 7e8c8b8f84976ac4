# Compiler flags shared by every target of the project.
#
# -ffp-contract=off: no fused multiply-add, also with -march=native or clang.
# Transform results, and so the stored records, depend on each rounding step.
# Fast-math style reassociation is never allowed, for the same reason.
set(WAVETILE_FP_FLAGS -ffp-contract=off -fno-fast-math)
add_compile_options(${WAVETILE_FP_FLAGS})

function(wavetile_apply_flags target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror ${WAVETILE_FP_FLAGS})
endfunction()
