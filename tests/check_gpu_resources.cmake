# Compiles the device module for the target architecture and checks ptxas's
# report: the ray-casting kernels must use at most 64 registers per thread (so
# that a multiprocessor keeps 1024 threads, four 16 x 16 tiles, resident) and
# must not spill to local memory.
#   cmake -DNVCC=... -DARCH=75 "-DFLAGS=..." -DSOURCE=.../drr_kernels.cu -DWORK=... -P check_gpu_resources.cmake
execute_process(
  COMMAND ${NVCC} -std=c++17 ${FLAGS} -arch=sm_${ARCH} --cubin -Xptxas=-v -o ${WORK}/drr_kernels.cubin ${SOURCE}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nvcc failed:\n${out}${err}")
endif()
set(report "${out}${err}")
message("${report}")
foreach(kernel _Z7drrCUDAPfyPiPKf _Z10drrCUDA_ucPhyPiPKf)
  string(REGEX MATCH "Function properties for ${kernel}[^\n]*\n[^\n]*\n[^\n]*Used ([0-9]+) registers" block "${report}")
  if(NOT block)
    message(FATAL_ERROR "no ptxas report for ${kernel}")
  endif()
  set(registers ${CMAKE_MATCH_1})
  string(REGEX MATCH "([0-9]+) bytes spill stores, ([0-9]+) bytes spill loads" spill "${block}")
  if(registers GREATER 64 OR NOT CMAKE_MATCH_1 EQUAL 0 OR NOT CMAKE_MATCH_2 EQUAL 0)
    message(FATAL_ERROR "${kernel}: ${registers} registers, spills ${CMAKE_MATCH_1}/${CMAKE_MATCH_2} bytes")
  endif()
  message(STATUS "${kernel}: ${registers} registers, no spills")
endforeach()
