// A shared library with none of the driver's functions: under the driver's
// name it stands for a library that is not an NVIDIA driver, and under its
// own name for a dependency that has gone missing.

extern "C" int tensum_not_a_driver()
{
  return 0;
}
