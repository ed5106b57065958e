// A stand-in for the NVIDIA driver library, libcuda.so.1, for tests on
// machines without a GPU. It answers the two calls with which the CUDA runtime
// starts: the driver's version (from STANDIN_DRIVER_VERSION, in CUDA's form,
// 12040 for 12.4) and its initialisation, which finds no device.

#include <cstdlib>

using CUresult = int;
constexpr CUresult CUDA_SUCCESS = 0;
constexpr CUresult CUDA_ERROR_NO_DEVICE = 100;

extern "C" {

CUresult cuDriverGetVersion(int* version)
{
  char const* v = std::getenv("STANDIN_DRIVER_VERSION");
  *version = v ? std::atoi(v) : 0;
  return CUDA_SUCCESS;
}

CUresult cuInit(unsigned int)
{
  return CUDA_ERROR_NO_DEVICE;
}
}
