// Every cause that tensum and tensum-healthcheck can name: its code, the
// admin's action, and the words with which tensum's diagnostic names it.
//
// tensum prints the words (main.cu, node_evidence.h); the health check finds
// them in tensum's diagnostic and puts the code at the start of a node's
// drain reason, where `sinfo -R` shows its first 20 characters: "tensum: "
// and a code of at most 12. The health check's own causes (a GPU lost
// between two layers of the node, a run that hangs) have no words of
// tensum's. The rows are in the order in which a diagnostic is searched:
// tensum's first line names the CUDA error, the lines after it the cause.

#pragma once

namespace causes
{

enum class action
{
  none,             // nothing is wrong with the node
  configure,        // the node's software or settings: fix them
  restart_service,  // a daemon of the driver's is not running
  reload_or_reboot, // the kernel modules: reload them, or reboot
  reset_gpu,        // the GPU: reset it (nvidia-smi -r), or reboot
  reseat_or_replace // the hardware: reseat or replace the GPU
};

struct cause
{
  char const* code;
  action act;
  // The words that name the cause in tensum's diagnostic, or nullptr for the
  // health check's own causes.
  char const* says;
};

// The health check's own: a GPU on the bus that the kernel module does not
// list, fewer GPUs than the node should have, a listed GPU without a UUID, a
// run that hangs or that not even SIGKILL ends, output other than 30, and a
// check that cannot be made.
inline constexpr cause lost{"lost", action::reset_gpu, nullptr};
inline constexpr cause missing{"missing", action::reseat_or_replace, nullptr};
inline constexpr cause no_uuid{"no-uuid", action::reload_or_reboot, nullptr};
inline constexpr cause hang{"hang", action::reset_gpu, nullptr};
inline constexpr cause stuck{"stuck", action::reset_gpu, nullptr};
inline constexpr cause wrong_output{"bad-output", action::reset_gpu, nullptr};
inline constexpr cause cannot_check{"cannot-check", action::configure, nullptr};

inline constexpr cause stub_driver{"stub-driver", action::configure,
                                   "is the CUDA toolkit's stub library, not an NVIDIA driver"};
inline constexpr cause no_driver{"no-driver", action::configure, "no NVIDIA driver was found"};
inline constexpr cause broken_driver{"no-driver", action::configure,
                                     "the NVIDIA driver library could not be loaded"};
inline constexpr cause not_a_driver{"no-driver", action::configure, "is not an NVIDIA driver library"};
inline constexpr cause no_version{"no-driver", action::configure, "reports no CUDA version"};
inline constexpr cause old_driver{"old-driver", action::configure, "this build needs CUDA"};
inline constexpr cause compat{"compat", action::configure, "is CUDA's forward-compatibility library"};
inline constexpr cause no_module{"no-module", action::reload_or_reboot,
                                 "the NVIDIA kernel module is not loaded"};
inline constexpr cause mismatch{"mismatch", action::reload_or_reboot, "the driver library is version"};
inline constexpr cause fabric{"fabric", action::restart_service, "its GPUs wait for the fabric manager"};
inline constexpr cause lost_by_tensum{"lost", action::reset_gpu,
                                      "is on the PCI bus, and the kernel module does not list it"};
inline constexpr cause device_file_missing{"dev-files", action::configure,
                                           "is missing, though the NVIDIA kernel module is loaded"};
inline constexpr cause device_file_other{"dev-files", action::configure, "is not the NVIDIA device"};
inline constexpr cause device_file_mode{"dev-files", action::configure,
                                        "is not readable and writable by this user"};
inline constexpr cause device_file_cgroup{"dev-files", action::configure, "may not be opened here"};
inline constexpr cause uvm{"uvm", action::reload_or_reboot, "nvidia_uvm"};
inline constexpr cause hidden{"hidden", action::configure, "which may hide the GPUs"};
inline constexpr cause prohibited{"compute-mode", action::configure,
                                  "the GPU is in the compute mode Prohibited"};
inline constexpr cause busy{"busy", action::none,
                            "the GPU is in the compute mode Exclusive Process, and another process holds it"};
inline constexpr cause needs_reset{"needs-reset", action::reset_gpu,
                                   "the GPU is in the Default compute mode, and takes no context"};
inline constexpr cause ecc{"ecc", action::reset_gpu, "the GPU has an uncorrectable ECC error"};
inline constexpr cause wrong_sum{"wrong-sum", action::reset_gpu, "the GPU returned the sum"};
inline constexpr cause no_kernel_image{"no-kernel", action::configure, "cudaErrorNoKernelImageForDevice"};
inline constexpr cause no_memory{"no-memory", action::reset_gpu, "cudaErrorMemoryAllocation"};
inline constexpr cause no_device{"no-device", action::configure, "cudaErrorNoDevice"};
inline constexpr cause fault{"gpu-fault", action::reset_gpu, "CUDA error"};
// A failure whose diagnostic names none of the causes above.
inline constexpr cause tensum_failed{"failed", action::reset_gpu, nullptr};

// Every cause, in the order in which tensum's diagnostic is searched for
// the words of those that have them.
inline constexpr cause const* all[] = {
    &lost,
    &missing,
    &no_uuid,
    &hang,
    &stuck,
    &wrong_output,
    &cannot_check,
    &tensum_failed,
    &stub_driver,
    &no_driver,
    &broken_driver,
    &not_a_driver,
    &no_version,
    &old_driver,
    &compat,
    &no_module,
    &mismatch,
    &fabric,
    &lost_by_tensum,
    &device_file_missing,
    &device_file_other,
    &device_file_mode,
    &device_file_cgroup,
    &uvm,
    &prohibited,
    &busy,
    &needs_reset,
    &ecc,
    &wrong_sum,
    &no_kernel_image,
    &no_memory,
    &hidden,
    &no_device,
    &fault,
};

inline char const* action_text(action a)
{
  switch (a)
  {
    case action::none: return "none";
    case action::configure: return "fix the configuration";
    case action::restart_service: return "restart a service";
    case action::reload_or_reboot: return "reload the modules or reboot";
    case action::reset_gpu: return "reset the GPU";
    case action::reseat_or_replace: return "reseat or replace the GPU";
  }
  return "";
}

} // namespace causes
