// --copy-to DIR: this program and the tensum it runs, copied into DIR in the
// layout in which it finds tensum (DIR/bin, DIR/libexec/tensum), so that an
// init container can hand them to another container's image without a shell
// or cp in its own.

#include "healthcheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace healthcheck
{
namespace
{

bool make_folder(std::string const& path, std::string& why)
{
  if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST)
  {
    return true;
  }
  why = "cannot make " + path + ": " + std::strerror(errno);
  return false;
}

// Copies FROM to TO, executable, through a temporary file beside TO, so that
// a reader never sees half a program.
bool copy_file(std::string const& from, std::string const& to, std::string& why)
{
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0)
  {
    why = "cannot read " + from + ": " + std::strerror(errno);
    return false;
  }
  std::string const partial = to + ".partial";
  int out = open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (out < 0)
  {
    why = "cannot write " + partial + ": " + std::strerror(errno);
    close(in);
    return false;
  }
  char buf[1 << 16];
  bool ok = true;
  ssize_t n;
  while (ok && (n = read(in, buf, sizeof buf)) != 0)
  {
    if (n < 0 && errno == EINTR)
    {
      continue;
    }
    for (ssize_t done = 0; ok && n > 0 && done < n;)
    {
      ssize_t const w = write(out, buf + done, static_cast<std::size_t>(n - done));
      ok = w > 0 || (w < 0 && errno == EINTR);
      done += w > 0 ? w : 0;
    }
    ok = ok && n > 0;
  }
  ok = ok && fchmod(out, 0755) == 0 && fsync(out) == 0;
  int const saved = errno;
  close(in);
  ok = close(out) == 0 && ok && rename(partial.c_str(), to.c_str()) == 0;
  if (!ok)
  {
    why = "cannot copy " + from + " to " + to + ": " + std::strerror(errno != 0 ? errno : saved);
    unlink(partial.c_str());
  }
  return ok;
}

} // namespace

int copy_to(std::string const& dir, std::string const& tensum)
{
  std::string why;
  bool const ok = make_folder(dir, why) && make_folder(dir + "/bin", why) &&
                  make_folder(dir + "/libexec", why) && make_folder(dir + "/libexec/tensum", why) &&
                  copy_file(tensum, dir + "/bin/tensum", why) &&
                  copy_file("/proc/self/exe", dir + "/libexec/tensum/tensum-healthcheck", why);
  if (!ok)
  {
    std::fprintf(stderr, "tensum-healthcheck: %s\n", one_line(why).c_str());
    return exit_unknown;
  }
  std::printf("tensum-healthcheck: copied tensum and tensum-healthcheck into %s\n", one_line(dir).c_str());
  return exit_ok;
}

} // namespace healthcheck
