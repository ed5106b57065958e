// Stands in for a process that not even SIGKILL ends (one stuck in the
// kernel, in the driver), which a test cannot make: preloaded into the
// health check, kill() sends nothing to a process group whose leader's
// environment holds STANDIN_UNKILLABLE, and says that it did.
#include <dlfcn.h>
#include <signal.h>
#include <sys/types.h>

#include <cstdio>
#include <cstring>

namespace
{

bool unkillable(pid_t pid)
{
  char path[64];
  char env[65536];
  std::snprintf(path, sizeof path, "/proc/%d/environ", static_cast<int>(pid < 0 ? -pid : pid));
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr)
  {
    return false;
  }
  std::size_t const n = std::fread(env, 1, sizeof env - 1, f);
  std::fclose(f);
  env[n] = '\0';
  for (std::size_t i = 0; i < n; i += std::strlen(env + i) + 1)
  {
    if (std::strncmp(env + i, "STANDIN_UNKILLABLE=", 19) == 0)
    {
      return true;
    }
  }
  return false;
}

} // namespace

extern "C" int kill(pid_t pid, int sig) noexcept
{
  using kill_function = int (*)(pid_t, int);
  static kill_function real_kill = reinterpret_cast<kill_function>(dlsym(RTLD_NEXT, "kill"));
  if ((sig == SIGTERM || sig == SIGKILL) && unkillable(pid))
  {
    return 0;
  }
  return real_kill(pid, sig);
}
