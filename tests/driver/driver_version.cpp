// Prints the CUDA version that a driver library reports, as MAJOR.MINOR:
//   driver_version /path/to/libcuda.so.1
// cuDriverGetVersion needs neither cuInit nor a GPU.
#include <cstdio>
#include <dlfcn.h>

int main(int argc, char** argv)
{
  if (argc != 2)
  {
    std::fputs("usage: driver_version LIBRARY\n", stderr);
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr)
  {
    std::fprintf(stderr, "driver_version: %s\n", dlerror());
    return 1;
  }
  using get_version = int (*)(int*);
  auto cu_driver_get_version = reinterpret_cast<get_version>(dlsym(library, "cuDriverGetVersion"));
  int version = 0;
  if (cu_driver_get_version == nullptr || cu_driver_get_version(&version) != 0 || version <= 0)
  {
    std::fprintf(stderr, "driver_version: %s reports no CUDA version\n", argv[1]);
    return 1;
  }
  std::printf("%d.%d\n", version / 1000, version % 1000 / 10);
  return 0;
}
