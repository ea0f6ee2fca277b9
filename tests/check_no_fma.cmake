# Emits the PTX of the device module with the GPU build's own flags and fails on
# any fused multiply-add: the CPU build rounds a * b + c twice, so a fused one
# would let the two builds give different images for one request. Float adds,
# subtractions and multiplications must also carry a rounding mode (.rn), which
# keeps ptxas from fusing them later.
#   cmake -DNVCC=... -DARCH=75 "-DFLAGS=..." -DSOURCE=.../drr_kernels.cu -DWORK=... -P check_no_fma.cmake
execute_process(
  COMMAND ${NVCC} -std=c++17 ${FLAGS} -arch=compute_${ARCH} --ptx -o ${WORK}/drr_kernels.ptx ${SOURCE}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nvcc failed:\n${out}${err}")
endif()
file(STRINGS ${WORK}/drr_kernels.ptx fused REGEX "[ \t](fma|mad)(\\.[a-z0-9]+)*\\.f(16|32|64)")
file(STRINGS ${WORK}/drr_kernels.ptx unrounded REGEX "[ \t](add|sub|mul)(\\.sat|\\.ftz)*\\.f(32|64)[ \t]")
file(STRINGS ${WORK}/drr_kernels.ptx rounded REGEX "[ \t](add|sub|mul)\\.rn(\\.ftz)?\\.f32")
list(LENGTH fused nFused)
list(LENGTH unrounded nUnrounded)
list(LENGTH rounded nRounded)
if(nFused GREATER 0 OR nUnrounded GREATER 0)
  string(REPLACE ";" "\n" lines "${fused};${unrounded}")
  message(FATAL_ERROR "device code with flags '${FLAGS}' may fuse multiply-adds "
                      "(${nFused} fused, ${nUnrounded} without rounding mode):\n${lines}")
endif()
if(nRounded EQUAL 0)
  message(FATAL_ERROR "no float arithmetic found in ${WORK}/drr_kernels.ptx: is this the device module?")
endif()
message(STATUS "no fused multiply-add; ${nRounded} float add/sub/mul with round-to-nearest")
