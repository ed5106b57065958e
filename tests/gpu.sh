# Sourced by the tests that need a GPU: they exit with 77, which CTest reports
# as skipped, where this machine has none.
require_gpu() {
  if ! compgen -G '/dev/nvidia[0-9]*' >/dev/null && [ ! -e /dev/dxg ]; then
    echo "SKIP: no NVIDIA GPU on this machine"
    exit 77
  fi
}

# Skips where the default GPU is of the given compute capability (75 for 7.5).
require_gpu_not() {
  local cap
  cap=$(nvidia-smi --query-gpu=compute_cap --format=csv,noheader -i 0) ||
    { echo "FAIL: nvidia-smi cannot tell the GPU's compute capability"; exit 1; }
  if [ "${cap/./}" = "$1" ]; then
    echo "SKIP: the GPU is of compute capability $cap"
    exit 77
  fi
}

# Skips where there is a GPU: a driver library other than the installed one
# cannot talk to its kernel module.
require_no_gpu() {
  if compgen -G '/dev/nvidia[0-9]*' >/dev/null || [ -e /dev/dxg ]; then
    echo "SKIP: this machine has an NVIDIA GPU"
    exit 77
  fi
}
