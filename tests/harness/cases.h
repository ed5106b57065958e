// The checks of the tests' own C++ programs, which take tables of cases:
// each failing case is printed with what it got and what it wanted, and the
// program's exit status says whether any failed.

#pragma once

#include <cstdio>
#include <string>

namespace cases
{

inline int failures = 0;

inline void expect(bool ok, std::string const& what)
{
  if (!ok)
  {
    std::printf("FAIL: %s\n", what.c_str());
    ++failures;
  }
}

inline void expect_equal(std::string const& got, std::string const& want, std::string const& what)
{
  expect(got == want, what + "\n  got:  " + got + "\n  want: " + want);
}

// Says how the cases went; main's exit status.
inline int finish()
{
  std::printf("%s\n", failures == 0 ? "every case passed" : (std::to_string(failures) + " failed").c_str());
  return failures == 0 ? 0 : 1;
}

} // namespace cases
