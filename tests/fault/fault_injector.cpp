// A fault injector for the CUDA runtime calls that tensum's reduction makes,
// so that the failures after the device is found can be tested on machines
// without a GPU. The shipped main object is linked a second time, with GNU
// ld's --wrap around each of those calls (the list is in CMakeLists.txt beside it).
// The injector answers them as a GPU would, except for the one that
// INJECT_FAULT names, which fails:
//
//   INJECT_FAULT=cudaMalloc:2     cudaMalloc fails with cudaErrorMemoryAllocation
//   INJECT_FAULT=launch:9         the kernel launch fails, whichever entry point
//                                 the toolkit's generated code uses
//
// INJECT_COMPUTE_MODE=N makes N the GPU's compute mode (0, the default,
// otherwise). INJECT_SUM=N makes N the sum that comes back from the GPU
// (without it, the copy back brings zeroed memory), and INJECT_THROW=std or
// INJECT_THROW=other makes cudaMalloc throw a std::runtime_error or an int,
// as a library under tensum's reduction might.
//
// The build fails if the main object calls a runtime function that is neither
// wrapped nor listed as left to the real runtime (check_wrapped.cmake).
// Such a call would reach the real runtime, fail for lack of a driver, and
// pass a case for the wrong reason.
//
// It keeps the runtime's last-error rule. A failed call records its error,
// which cudaGetLastError returns and clears unless it is sticky; a sticky
// error (a kernel fault) is returned by every later call. It runs no kernels:
// what it copies back is a sum only where INJECT_SUM gives one.

#include <cuda_runtime_api.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace
{

struct fault
{
  char call[64] = "";
  cudaError_t error = cudaSuccess;
};

fault const& injected()
{
  static fault const f = [] {
    fault f;
    char const* setting = std::getenv("INJECT_FAULT");
    char const* sep = setting ? std::strchr(setting, ':') : nullptr;
    if (sep && static_cast<std::size_t>(sep - setting) < sizeof f.call)
    {
      std::memcpy(f.call, setting, sep - setting);
      f.error = static_cast<cudaError_t>(std::atoi(sep + 1));
    }
    else if (setting)
    {
      std::fprintf(stderr, "fault_injector: INJECT_FAULT=%s is not CALL:ERROR\n", setting);
      std::exit(2);
    }
    return f;
  }();
  return f;
}

bool is_sticky(cudaError_t e)
{
  switch (e)
  {
    case cudaErrorIllegalAddress:
    case cudaErrorLaunchTimeout:
    case cudaErrorAssert:
    case cudaErrorHardwareStackError:
    case cudaErrorIllegalInstruction:
    case cudaErrorMisalignedAddress:
    case cudaErrorInvalidAddressSpace:
    case cudaErrorInvalidPc:
    case cudaErrorLaunchFailure:
    case cudaErrorECCUncorrectable: return true;
    default: return false;
  }
}

cudaError_t last = cudaSuccess;
cudaError_t sticky = cudaSuccess;

// The outcome of a call named `call`, recorded as the runtime does.
cudaError_t outcome(char const* call)
{
  cudaError_t e = sticky;
  if (e == cudaSuccess && std::strcmp(call, injected().call) == 0)
  {
    e = injected().error;
    if (is_sticky(e))
    {
      sticky = e;
    }
  }
  if (e != cudaSuccess)
  {
    last = e;
  }
  return e;
}

struct
{
  dim3 grid, block;
  size_t shared_mem;
  cudaStream_t stream;
} pushed;

} // namespace

extern "C" {

cudaError_t __wrap_cudaGetLastError()
{
  cudaError_t e = last;
  last = sticky;
  return e;
}

cudaError_t __wrap_cudaPeekAtLastError()
{
  return last;
}

cudaError_t __wrap_cudaDriverGetVersion(int* version)
{
  *version = CUDART_VERSION;
  return outcome("cudaDriverGetVersion");
}

cudaError_t __wrap_cudaGetDeviceCount(int* count)
{
  *count = 1;
  return outcome("cudaGetDeviceCount");
}

cudaError_t __wrap_cudaGetDevice(int* device)
{
  *device = 0;
  return outcome("cudaGetDevice");
}

cudaError_t __wrap_cudaSetDevice(int)
{
  return outcome("cudaSetDevice");
}

// A GPU of compute capability 7.5 with 40 multiprocessors.
cudaError_t __wrap_cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int)
{
  switch (attr)
  {
    case cudaDevAttrComputeCapabilityMajor: *value = 7; break;
    case cudaDevAttrComputeCapabilityMinor: *value = 5; break;
    case cudaDevAttrMultiProcessorCount: *value = 40; break;
    case cudaDevAttrMaxSharedMemoryPerBlock: *value = 48 * 1024; break;
    case cudaDevAttrMaxSharedMemoryPerMultiprocessor: *value = 64 * 1024; break;
    case cudaDevAttrMaxThreadsPerBlock: *value = 1024; break;
    case cudaDevAttrMaxThreadsPerMultiProcessor: *value = 1024; break;
    case cudaDevAttrWarpSize: *value = 32; break;
    case cudaDevAttrMaxGridDimX: *value = 0x7fffffff; break;
    case cudaDevAttrMaxGridDimY:
    case cudaDevAttrMaxGridDimZ: *value = 65535; break;
    case cudaDevAttrComputeMode:
    {
      char const* mode = std::getenv("INJECT_COMPUTE_MODE");
      *value = mode ? std::atoi(mode) : cudaComputeModeDefault;
      break;
    }
    default: *value = 0; break;
  }
  return outcome("cudaDeviceGetAttribute");
}

cudaError_t __wrap_cudaFuncGetAttributes(cudaFuncAttributes* attr, void const*)
{
  *attr = cudaFuncAttributes{};
  attr->maxThreadsPerBlock = 1024;
  attr->numRegs = 32;
  attr->ptxVersion = 75;
  attr->binaryVersion = 75;
  return outcome("cudaFuncGetAttributes");
}

cudaError_t __wrap_cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(int* blocks, void const*, int,
                                                                          size_t, unsigned)
{
  *blocks = 2;
  return outcome("cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags");
}

cudaError_t __wrap_cudaMalloc(void** ptr, size_t size)
{
  if (char const* what = std::getenv("INJECT_THROW"))
  {
    if (std::strcmp(what, "std") == 0)
    {
      throw std::runtime_error("an exception of the fault injector's");
    }
    throw 42;
  }
  cudaError_t e = outcome("cudaMalloc");
  *ptr = e == cudaSuccess ? std::calloc(1, size) : nullptr;
  return e;
}

cudaError_t __wrap_cudaFree(void* ptr)
{
  cudaError_t e = outcome("cudaFree");
  if (e == cudaSuccess)
  {
    std::free(ptr);
  }
  return e;
}

unsigned __wrap___cudaPushCallConfiguration(dim3 grid, dim3 block, size_t shared_mem, cudaStream_t stream)
{
  pushed = {grid, block, shared_mem, stream};
  return 0;
}

cudaError_t __wrap___cudaPopCallConfiguration(dim3* grid, dim3* block, size_t* shared_mem, void* stream)
{
  *grid = pushed.grid;
  *block = pushed.block;
  *shared_mem = pushed.shared_mem;
  *static_cast<cudaStream_t*>(stream) = pushed.stream;
  return cudaSuccess;
}

cudaError_t __wrap___cudaGetKernel(cudaKernel_t* kernel, void const* func)
{
  *kernel = reinterpret_cast<cudaKernel_t>(const_cast<void*>(func));
  return cudaSuccess;
}

// The launch entry points: the generated code of CUDA 13 calls the first,
// that of CUDA 12 the second; Thrust may call the third.
cudaError_t __wrap___cudaLaunchKernel(cudaKernel_t, dim3, dim3, void**, size_t, cudaStream_t)
{
  return outcome("launch");
}

cudaError_t __wrap_cudaLaunchKernel(void const*, dim3, dim3, void**, size_t, cudaStream_t)
{
  return outcome("launch");
}

cudaError_t __wrap_cudaLaunchKernelExC(cudaLaunchConfig_t const*, void const*, void**)
{
  return outcome("launch");
}

cudaError_t __wrap_cudaMemcpyAsync(void* dst, void const* src, size_t count, cudaMemcpyKind kind,
                                   cudaStream_t)
{
  cudaError_t e = outcome("cudaMemcpyAsync");
  if (e == cudaSuccess)
  {
    std::memcpy(dst, src, count);
    char const* sum = std::getenv("INJECT_SUM");
    if (sum != nullptr && kind == cudaMemcpyDeviceToHost && count == sizeof(int))
    {
      int const value = std::atoi(sum);
      std::memcpy(dst, &value, sizeof value);
    }
  }
  return e;
}

cudaError_t __wrap_cudaStreamSynchronize(cudaStream_t)
{
  return outcome("cudaStreamSynchronize");
}

} // extern "C"
