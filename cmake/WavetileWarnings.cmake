# Compiler flags shared by every target of the project.
#
# -ffp-contract=off: no fused multiply-add, also with -march=native or clang.
# Transform results, and so the stored records, depend on each rounding step.
# Fast-math style reassociation is never allowed, for the same reason.
set(WAVETILE_FP_FLAGS -ffp-contract=off -fno-fast-math)
add_compile_options(${WAVETILE_FP_FLAGS})

# Warnings are errors in the presets and CI (WAVETILE_WARNINGS_AS_ERRORS=ON there); a plain
# build, a packager's with other flags included, only reports them.
option(WAVETILE_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)

function(wavetile_apply_flags target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic ${WAVETILE_FP_FLAGS})
  if(WAVETILE_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
