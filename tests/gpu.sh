# Sourced by the tests that depend on whether this machine has an NVIDIA GPU:
# they exit with 77, which CTest reports as skipped.
has_gpu() {
  compgen -G '/dev/nvidia[0-9]*' >/dev/null || [ -e /dev/dxg ]
}

require_gpu() {
  has_gpu || { echo "SKIP: no NVIDIA GPU on this machine"; exit 77; }
}

# A driver library other than the installed one cannot talk to its kernel
# module, so the tests that load one run only where there is no GPU.
require_no_gpu() {
  ! has_gpu || { echo "SKIP: this machine has an NVIDIA GPU"; exit 77; }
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
