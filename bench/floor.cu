// The least that a CUDA program linked like tensum costs: the runtime loads
// the driver and creates its context (cudaFree(0) forces both), and a failure
// is reported as tensum reports it.

#include <cuda_runtime_api.h>

#include <cstdio>

int main()
{
  cudaError_t err = cudaFree(nullptr);
  if (err != cudaSuccess)
  {
    int driver = 0;
    int runtime = 0;
    cudaDriverGetVersion(&driver);
    cudaRuntimeGetVersion(&runtime);
    std::fprintf(stderr, "floor: CUDA error %s: %s (driver %d, runtime %d)\n", cudaGetErrorName(err),
                 cudaGetErrorString(err), driver, runtime);
    return 1;
  }
  return 0;
}
