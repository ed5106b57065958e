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
string(REPLACE "." "\\." runtime_re "${tensum_runtime_version}")
set(built_for "this program was built for CUDA ${runtime_re}$")
set(no_device "^tensum: CUDA error cudaErrorNoDevice: no CUDA-capable device is detected$")
set(not_found "^tensum: no NVIDIA driver was found")

# NVIDIA's real driver libraries: the newest Debian libcuda1 of a driver
# branch in a suite, which supports a CUDA version of major version
# `cuda_major`; unpacked into the build tree by a test of their own (driver/),
# which writes the CUDA version that the library reports to cuda-version: a
# regex's {<FILE} stands for FILE's content (expect.sh). A runtime of a newer
# major version finds them too old; otherwise minor-version compatibility lets
# them through, and they find no device. Sets real_NAME_dir and
# real_NAME_expected.
function(real_driver branch suite cuda_major)
  set(dir ${work}/drivers/${branch})
  if(major GREATER cuda_major)
    set(expected ${insufficient} "^tensum: the NVIDIA driver supports CUDA {<${dir}/cuda-version}, and ${built_for}")
  else()
    set(expected ${no_device})
  endif()
  set(real_drivers ${real_drivers} "${branch}|${suite}" PARENT_SCOPE)
  set(real_${branch}_dir ${dir} PARENT_SCOPE)
  set(real_${branch}_expected ${expected} PARENT_SCOPE)
endfunction()
real_driver(535 bookworm 12)
real_driver(550 trixie 12)
