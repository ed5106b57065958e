// The least that a CUDA program linked like tensum costs: the runtime loads
// the driver and creates its context (cudaFree(0) forces both), and a failure
// is reported as tensum reports it.
//
// With --compute-capability it also prints that of CUDA's device 0, as 8.6,
// for the tests that need to know the GPU.

#include <cuda_runtime_api.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
  cudaError_t err = cudaFree(nullptr);
  int major = 0;
  int minor = 0;
  bool const print_capability = argc > 1 && std::strcmp(argv[1], "--compute-capability") == 0;
  if (err == cudaSuccess && print_capability)
  {
    err = cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, 0);
    if (err == cudaSuccess)
    {
      err = cudaDeviceGetAttribute(&minor, cudaDevAttrComputeCapabilityMinor, 0);
    }
  }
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
  if (print_capability)
  {
    std::printf("%d.%d\n", major, minor);
  }
  return 0;
}
