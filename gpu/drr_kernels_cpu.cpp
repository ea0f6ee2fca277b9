// The CPU build of the device module: the same source, compiled by the host compiler.
#include "drr_kernels.cu"
