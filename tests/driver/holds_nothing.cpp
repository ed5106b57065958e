// The negative control of driver.closed_streams: a program that starts the
// driver as tensum does but does not hold its closed standard descriptors,
// so that the driver's own files take them and what it writes lands there.
// The closed-stream check must catch it.
#include <cstdio>
#include <dlfcn.h>

int main()
{
  void* driver = dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
  if (driver == nullptr)
  {
    return 2;
  }
  auto cu_init = reinterpret_cast<int (*)(unsigned)>(dlsym(driver, "cuInit"));
  if (cu_init == nullptr)
  {
    return 2;
  }
  cu_init(0);
  std::fputs("tensum: no CUDA-capable device is detected\n", stderr);
  std::fflush(stderr);
  return 1;
}
