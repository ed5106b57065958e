# The CUDA runtime version that the static runtime reports, as MAJOR.MINOR,
# in tensum_runtime_version: the version tensum says it was built for. It can
# be newer than the compiler's (a 12.4 toolkit with the 12.9 static runtime),
# so it is asked of the library itself, which needs no driver for that.
try_run(run_status compiled
  SOURCE_FROM_CONTENT runtime_version.cpp [=[
#include <cstdio>
#include <cuda_runtime_api.h>
int main()
{
  int version = 0;
  if (cudaRuntimeGetVersion(&version) != cudaSuccess) return 1;
  std::printf("%d.%d", version / 1000, version % 1000 / 10);
}
]=]
  LINK_LIBRARIES CUDA::cudart_static ${CMAKE_DL_LIBS}
  COMPILE_OUTPUT_VARIABLE compile_output
  RUN_OUTPUT_VARIABLE tensum_runtime_version)
if(NOT compiled OR NOT run_status EQUAL 0 OR NOT tensum_runtime_version MATCHES "^[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "Cannot tell the version of the static CUDA runtime ${CUDA_cudart_static_LIBRARY}: "
                      "${compile_output} ${tensum_runtime_version}")
endif()
message(STATUS "CUDA runtime: ${tensum_runtime_version}")
