// Finding the GPUs: the node's layers compared, from the PCI bus up. A GPU
// that fell off the bus or failed to initialise is missing from the kernel
// module's list, which is where the GPUs to run come from, so the list alone
// would pass a node that has lost one.

#include "healthcheck.h"

#include "../node_evidence.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace healthcheck
{
namespace
{

struct listed
{
  std::string bus_id;
  std::string uuid;
  int minor = -1;
};

// The GPUs that the kernel module lists, in the order of their bus ids.
std::vector<listed> module_list()
{
  std::vector<listed> gpus;
  evidence::each_entry("/proc/driver/nvidia/gpus", [&](char const* bus_id) {
    listed g;
    g.bus_id = bus_id;
    char uuid[128];
    if (evidence::gpu_information("", bus_id, uuid, sizeof uuid, &g.minor))
    {
      g.uuid = uuid;
    }
    gpus.push_back(g);
  });
  std::sort(gpus.begin(), gpus.end(), [](listed const& a, listed const& b) { return a.bus_id < b.bus_id; });
  return gpus;
}

std::vector<std::string> pci_gpus()
{
  std::vector<std::string> gpus;
  evidence::each_pci_gpu("", [&](char const* bus_id) { gpus.emplace_back(bus_id); });
  std::sort(gpus.begin(), gpus.end());
  return gpus;
}

// What is wrong with the device file of the GPU of device minor MINOR, or
// nothing. Whether this user may open it is tensum's to say: it runs as the
// same user.
std::string device_file_fault(int minor)
{
  std::string const path = "/dev/nvidia" + std::to_string(minor);
  struct stat st;
  evidence::device_file const found =
      evidence::identify_device_file("", path.c_str(), static_cast<unsigned>(minor), st);
  if (found == evidence::device_file::missing)
  {
    return path + " is missing, though the NVIDIA kernel module is loaded and lists the GPU (Device Minor " +
           std::to_string(minor) +
           "): create the device files (nvidia-modprobe, or the driver's udev rules), "
           "or pass them into the container";
  }
  if (found == evidence::device_file::other_device)
  {
    return path + " is not the NVIDIA device " + std::to_string(evidence::nvidia_major) + ":" +
           std::to_string(minor);
  }
  return "";
}

gpu run_of(listed const& l)
{
  gpu g;
  g.bus_id = l.bus_id;
  g.uuid = l.uuid;
  g.minor = l.minor;
  g.visible = l.uuid;
  g.name = one_line(l.bus_id);
  return g;
}

// The layers below the run, for the listed GPUs L: a UUID to run it by, and
// its device file. A GPU that fails at one of them is not run.
void check_listed(std::vector<listed> const& gpus, inventory& inv)
{
  for (listed const& l : gpus)
  {
    std::string const name = one_line(l.bus_id);
    if (l.uuid.empty())
    {
      inv.findings.push_back(
          {&causes::no_uuid, name,
           "the kernel module lists it, and its information file (/proc/driver/nvidia/gpus/" + name +
               "/information) gives no GPU UUID: reload the modules or reboot"});
      continue;
    }
    if (l.minor >= 0)
    {
      std::string const fault = device_file_fault(l.minor);
      if (!fault.empty())
      {
        inv.findings.push_back({&causes::device_file_missing, name, fault});
        continue;
      }
    }
    inv.gpus.push_back(run_of(l));
  }
}

// A list of indices and ranges, as Slurm writes them: 0,2-3.
bool indices(std::string const& text, std::vector<int>& out)
{
  for (std::string const& token : split(text, ','))
  {
    std::size_t const dash = token.find('-');
    std::string const first = token.substr(0, dash);
    std::string const last = dash == std::string::npos ? first : token.substr(dash + 1);
    if (first.empty() || last.empty() || first.size() > 4 || last.size() > 4 ||
        first.find_first_not_of("0123456789") != std::string::npos ||
        last.find_first_not_of("0123456789") != std::string::npos)
    {
      return false;
    }
    for (int i = std::atoi(first.c_str()); i <= std::atoi(last.c_str()); ++i)
    {
      out.push_back(i);
    }
  }
  return true;
}

// A Slurm job's GPUs: Slurm's index I is the GPU of gres.conf's I-th device
// file, which is the GPU of that file's device minor (MINORS); without a
// gres.conf that lists them, /dev/nvidiaI, as NVML's autodetection names
// them.
void job_gpus(std::string const& given, std::vector<int> const& minors, std::vector<listed> const& gpus,
              inventory& inv)
{
  std::vector<int> wanted;
  if (!indices(given, wanted))
  {
    inv.findings.push_back(
        {&causes::cannot_check, "",
         "the job's GPUs, \"" + one_line(given) + "\", are not a list of Slurm's GPU indices"});
    return;
  }
  // No GPU listed at all: the kernel module or the driver is missing,
  // which each GPU's run, by its index, says.
  if (gpus.empty())
  {
    for (int index : wanted)
    {
      gpu g;
      g.visible = g.name = std::to_string(index);
      inv.gpus.push_back(g);
    }
    return;
  }
  std::vector<listed> job;
  for (int index : wanted)
  {
    int const minor =
        static_cast<std::size_t>(index) < minors.size() ? minors[static_cast<std::size_t>(index)] : index;
    if (minor < 0)
    {
      inv.findings.push_back(
          {&causes::device_file_other, std::to_string(index),
           "gres.conf's device file of the job's GPU " + std::to_string(index) + " is not an NVIDIA device"});
      continue;
    }
    auto found = std::find_if(gpus.begin(), gpus.end(), [&](listed const& l) { return l.minor == minor; });
    if (found == gpus.end())
    {
      inv.findings.push_back({&causes::lost, std::to_string(index),
                              "the job's GPU " + std::to_string(index) +
                                  " is not listed by the kernel module (no GPU of Device Minor " +
                                  std::to_string(minor) +
                                  " in /proc/driver/nvidia/gpus): it fell off the bus "
                                  "or failed to initialise, as the kernel log tells: reset it or reboot"});
      continue;
    }
    job.push_back(*found);
  }
  check_listed(job, inv);
}

// CUDA_VISIBLE_DEVICES, set by hand or by a container: its GPUs, by UUID
// or by index in the order of their bus ids (CUDA_DEVICE_ORDER=PCI_BUS_ID).
void visible_gpus(std::string const& visible, std::vector<listed> const& gpus, inventory& inv)
{
  for (std::string const& token : split(visible, ','))
  {
    listed const* match = nullptr;
    for (listed const& l : gpus)
    {
      if (!l.uuid.empty() && l.uuid == token)
      {
        match = &l;
      }
    }
    bool const index =
        !token.empty() && token.size() < 4 && token.find_first_not_of("0123456789") == std::string::npos;
    if (match == nullptr && index && static_cast<std::size_t>(std::atoi(token.c_str())) < gpus.size())
    {
      match = &gpus[static_cast<std::size_t>(std::atoi(token.c_str()))];
    }
    if (match != nullptr)
    {
      check_listed({*match}, inv);
      continue;
    }
    gpu g;
    g.visible = token;
    g.name = one_line(token);
    inv.gpus.push_back(g);
  }
}

} // namespace

inventory take_inventory(int expect, char const* job, std::vector<int> const& job_minors)
{
  inventory inv;
  std::vector<listed> const gpus = module_list();
  if (job != nullptr)
  {
    inv.whole_node = false;
    if (*job == '\0')
    {
      inv.none_to_check = true;
      return inv;
    }
    job_gpus(job, job_minors, gpus, inv);
    return inv;
  }
  if (char const* visible = std::getenv("CUDA_VISIBLE_DEVICES"))
  {
    inv.whole_node = false;
    if (*visible == '\0')
    {
      inv.none_to_check = true;
      return inv;
    }
    visible_gpus(visible, gpus, inv);
    return inv;
  }

  std::vector<std::string> const bus = pci_gpus();
  inv.on_bus = static_cast<int>(bus.size());
  int const found = std::max(inv.on_bus, static_cast<int>(gpus.size()));
  if (expect > 0 && found < expect)
  {
    inv.findings.push_back(
        {&causes::missing, "",
         "the node has " + std::to_string(found) + " NVIDIA GPU" + (found == 1 ? "" : "s") +
             " (the PCI bus, the kernel module), and should have " + std::to_string(expect) +
             ": reseat or replace the missing GPU" + (expect - found == 1 ? "" : "s")});
  }
  // A GPU lost from the module's list counts only where the module is
  // loaded; where it is not, tensum's run says so.
  if (evidence::module_loaded(""))
  {
    for (std::string const& bus_id : bus)
    {
      bool const is_listed =
          std::any_of(gpus.begin(), gpus.end(), [&](listed const& l) { return l.bus_id == bus_id; });
      if (!is_listed)
      {
        inv.findings.push_back(
            {&causes::lost, one_line(bus_id),
             std::string(
                 "on the PCI bus, and the kernel module does not list it (/proc/driver/nvidia/gpus)") +
                 evidence::lost_gpu_account("", bus_id.c_str())});
      }
    }
  }
  check_listed(gpus, inv);
  // No GPU to run by UUID: one run, with CUDA's own choice, which says why.
  if (gpus.empty())
  {
    gpu g;
    g.name = "";
    inv.gpus.push_back(g);
  }
  return inv;
}

} // namespace healthcheck
