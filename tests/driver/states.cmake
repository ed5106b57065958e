# Driver states and the lines that name them, shared by the areas that make
# them: the driver tests, the cluster's nodes and the container's runs.
#
# The stand-in driver library (standin_libcuda.cpp) reports the version it is
# given and finds no device.
set(standin LD_LIBRARY_PATH=${work}/standin)
set(no_driver LD_LIBRARY_PATH=${work}/no_driver)
set(major ${CUDAToolkit_VERSION_MAJOR})
math(EXPR older "${major} - 1")
math(EXPR much_older "${major} - 2")
set(finds_no_device ${standin} STANDIN_DRIVER_VERSION=${major}000)

set(insufficient "^tensum: CUDA error cudaErrorInsufficientDriver: ")
set(built_for "this program was built for CUDA ${major}\\.[0-9]+$")
set(no_device "^tensum: CUDA error cudaErrorNoDevice: no CUDA-capable device is detected$")
set(not_found "^tensum: no NVIDIA driver was found")

# NVIDIA's real driver libraries, Debian's libcuda1 of the given version and
# suite, which supports CUDA version `cuda`; unpacked into the build tree by a
# test of their own (driver/). A runtime of a newer major version finds them
# too old; otherwise minor-version compatibility lets them through, and they
# find no device. Sets real_NAME_dir and real_NAME_expected.
function(real_driver version suite cuda)
  string(REGEX REPLACE "[.].*" "" name "${version}")
  string(REPLACE "." "\\." cuda_re "${cuda}")
  string(REGEX MATCH "^[0-9]+" cuda_major "${cuda}")
  if(major GREATER cuda_major)
    set(expected ${insufficient} "^tensum: the NVIDIA driver supports CUDA ${cuda_re}, and ${built_for}")
  else()
    set(expected ${no_device})
  endif()
  set(real_drivers ${real_drivers} "${name}|${version}|${suite}" PARENT_SCOPE)
  set(real_${name}_dir ${work}/drivers/${name} PARENT_SCOPE)
  set(real_${name}_expected ${expected} PARENT_SCOPE)
endfunction()
real_driver(535.261.03-1 bookworm 12.2)
real_driver(550.163.01-2 trixie 12.4)
