// tensum: sums three 10s on the GPU with Thrust's reduce and prints 30.
//
// It is run as a check that a machine's NVIDIA driver, GPU and CUDA runtime
// work, so every failure ends with exit status 1, nothing on standard output
// and a diagnostic that names the real cause.

#include <thrust/execution_policy.h>
#include <thrust/iterator/constant_iterator.h>
#include <thrust/memory.h>
#include <thrust/reduce.h>
#include <thrust/system/cuda/error.h>
#include <thrust/system_error.h>

#include <cuda_runtime_api.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

namespace
{

// The reduction's scratch buffer is released by a destructor, also while a
// failure of the reduction unwinds the stack. After a kernel fault the release
// fails with the same sticky error, and Thrust's own allocator throws from it,
// which ends the process in std::terminate. This one keeps that failure for
// main to report.
struct scratch_allocator
{
  using value_type = char;

  thrust::error_code release_error;

  char* allocate(std::ptrdiff_t n)
  {
    return thrust::malloc<char>(thrust::device, n).get();
  }

  void deallocate(char* p, std::size_t) noexcept
  {
    try
    {
      thrust::free(thrust::device, p);
    }
    catch (thrust::system_error const& e)
    {
      release_error = e.code();
    }
  }
};

// Thrust's CUDA backend drops the error of its device query and then fails
// with cudaErrorInvalidDevice whatever the cause; its bad-allocation exception
// carries no error code at all. The runtime's last error, where it holds one,
// is the cause; otherwise the exception's own code or message is.
void report(char const* what, thrust::error_code code)
{
  cudaError_t err = cudaGetLastError();
  if (err == cudaSuccess && code.category() == thrust::cuda_category())
  {
    err = static_cast<cudaError_t>(code.value());
  }

  if (err != cudaSuccess)
  {
    std::fprintf(stderr, "tensum: CUDA error %s: %s\n", cudaGetErrorName(err), cudaGetErrorString(err));
  }

  int driver = 0;
  int runtime = 0;
  cudaDriverGetVersion(&driver);
  cudaRuntimeGetVersion(&runtime);
  if (err == cudaErrorStubLibrary)
  {
    std::fputs("tensum: libcuda.so.1 is the CUDA toolkit's stub library, not an NVIDIA driver\n", stderr);
  }
  else if (driver == 0 && err != cudaSuccess)
  {
    std::fputs("tensum: no NVIDIA driver was found (libcuda.so.1 could not be loaded)\n", stderr);
  }
  else if (err == cudaErrorInsufficientDriver)
  {
    std::fprintf(stderr,
                 "tensum: the NVIDIA driver supports CUDA %d.%d, and this program was built for CUDA %d.%d\n",
                 driver / 1000, driver % 1000 / 10, runtime / 1000, runtime % 1000 / 10);
  }

  std::fprintf(stderr, "tensum: %s\n", what);
}

} // namespace

int main()
{
  try
  {
    scratch_allocator scratch;
    thrust::constant_iterator<int> first(10, 0);
    thrust::constant_iterator<int> last = first + 3;
    int ans = thrust::reduce(thrust::device(scratch), first, last);

    if (scratch.release_error)
    {
      report("device scratch memory could not be released", scratch.release_error);
      return 1;
    }

    // The line is the whole result: unwritten, it is a failure (standard
    // output on a full disk, or closed).
    if (std::printf("%d\n", ans) < 0 || std::fflush(stdout) != 0)
    {
      std::fprintf(stderr, "tensum: cannot write the result: %s\n", std::strerror(errno));
      return 1;
    }
  }
  catch (thrust::system_error const& e)
  {
    report(e.what(), e.code());
    return 1;
  }
  catch (std::bad_alloc const& e)
  {
    report(e.what(), {});
    return 1;
  }
  return 0;
}
