// A stand-in for the NVIDIA driver library, libcuda.so.1, for tests on
// machines without a GPU. It answers the two calls with which the CUDA runtime
// starts: the driver's version (from STANDIN_DRIVER_VERSION, in CUDA's form,
// 12040 for 12.4) and its initialisation, which finds no device, or returns
// the CUresult that STANDIN_CUINIT gives (803, a version mismatch). With
// STANDIN_RECORDS naming a file, cuInit appends to it the
// CUDA_VISIBLE_DEVICES it was started with, a line each. With STANDIN_HANG
// set, cuInit never returns, as a driver stuck on a GPU (and ignores SIGTERM
// where it is ignore-term); STANDIN_CUINIT_MS makes it take that long.
//
// NVIDIA's driver opens descriptors of its own in cuInit (an eventfd and
// pipes), which take the lowest free numbers. With STANDIN_OPENS naming a
// file, cuInit opens that file three times and keeps it open, so that a
// closed standard descriptor would become one of them, and leaves FILE.opened
// beside it to say that it did.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

using CUresult = int;
constexpr CUresult CUDA_SUCCESS = 0;
constexpr CUresult CUDA_ERROR_NO_DEVICE = 100;

extern "C" {

#ifdef STANDIN_UNRESOLVED
// A library built against another that lacks this function: the loader
// refuses it as it loads, with "undefined symbol".
CUresult tensum_unresolved_function();
#endif

CUresult cuDriverGetVersion(int* version)
{
  char const* v = std::getenv("STANDIN_DRIVER_VERSION");
  *version = v ? std::atoi(v) : 0;
  return CUDA_SUCCESS;
}

CUresult cuInit(unsigned int)
{
  if (char const* file = std::getenv("STANDIN_OPENS"))
  {
    for (int i = 0; i < 3; ++i)
    {
      open(file, O_WRONLY | O_APPEND);
    }
    std::string opened = std::string(file) + ".opened";
    close(open(opened.c_str(), O_WRONLY | O_CREAT, 0644));
  }
  if (char const* file = std::getenv("STANDIN_RECORDS"))
  {
    if (std::FILE* f = std::fopen(file, "a"))
    {
      char const* visible = std::getenv("CUDA_VISIBLE_DEVICES");
      std::fprintf(f, "%s\n", visible ? visible : "(unset)");
      std::fclose(f);
    }
  }
#ifdef STANDIN_UNRESOLVED
  tensum_unresolved_function();
#endif
  if (char const* ms = std::getenv("STANDIN_CUINIT_MS"))
  {
    usleep(static_cast<useconds_t>(std::atoi(ms)) * 1000);
  }
  if (char const* hang = std::getenv("STANDIN_HANG"))
  {
    if (std::string(hang) == "ignore-term")
    {
      signal(SIGTERM, SIG_IGN);
    }
    for (;;)
    {
      pause();
    }
  }
  char const* result = std::getenv("STANDIN_CUINIT");
  return result ? std::atoi(result) : CUDA_ERROR_NO_DEVICE;
}
}
