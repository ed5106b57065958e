// What a run's failure is, and the one-line reason that names it: a code of
// causes.h first, so that the first 20 characters of `sinfo -R` tell the
// cause, then which GPUs, then tensum's facts.

#include "healthcheck.h"

#include <cstdio>
#include <cstring>

namespace healthcheck
{
namespace
{

std::vector<std::string> lines_of(std::string const& text)
{
  std::vector<std::string> lines;
  for (std::string line : split(text, '\n'))
  {
    if (line.compare(0, 8, "tensum: ") == 0)
    {
      line.erase(0, 8);
    }
    line = one_line(line);
    if (!line.empty())
    {
      lines.push_back(line);
    }
  }
  return lines;
}

// tensum's first line names the runtime's error, the lines after it the
// facts that explain it: the most specific comes first.
std::string facts_of(std::vector<std::string> const& lines)
{
  std::string facts;
  for (std::size_t i = 1; i <= lines.size(); ++i)
  {
    std::string const& line = lines[i % lines.size()];
    facts += (facts.empty() ? "" : "; ") + line;
  }
  return facts;
}

std::string how_it_ended(run_result const& r)
{
  if (r.exited)
  {
    return "exit status " + std::to_string(r.status);
  }
  return "killed by signal " + std::to_string(r.signal) + " (" + one_line(strsignal(r.signal)) + ")";
}

} // namespace

std::vector<std::string> split(std::string const& text, char separator)
{
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;)
  {
    std::size_t const end = text.find(separator, start);
    pieces.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos)
    {
      return pieces;
    }
    start = end + 1;
  }
}

std::string one_line(std::string const& text)
{
  std::string out;
  for (unsigned char c : text)
  {
    bool const printable = c >= 0x20 && c < 0x7f;
    if (printable && c != ' ')
    {
      out += static_cast<char>(c);
    }
    else if (!out.empty() && out.back() != ' ')
    {
      out += ' ';
    }
  }
  while (!out.empty() && out.back() == ' ')
  {
    out.pop_back();
  }
  return out;
}

finding classify(gpu const& g, run_result const& r, int timeout)
{
  finding f;
  f.gpu = g.name;
  if (!r.started)
  {
    f.cause = &causes::cannot_check;
    f.facts = one_line(r.error);
    return f;
  }
  if (r.left_behind)
  {
    f.cause = &causes::stuck;
    f.facts = "no result within " + std::to_string(timeout) +
              " s, and not even SIGKILL ended the run (stuck in the driver, in the kernel): reset the GPU or "
              "reboot";
    return f;
  }
  if (r.timed_out)
  {
    f.cause = &causes::hang;
    f.facts = "no result within " + std::to_string(timeout) + " s (killed)";
    return f;
  }
  if (r.exited && r.status == 0 && r.out == "30\n")
  {
    return f;
  }
  std::vector<std::string> const lines = lines_of(r.err);
  for (causes::cause const* c : causes::all)
  {
    for (std::string const& line : lines)
    {
      if (f.cause == nullptr && c->says != nullptr && std::strstr(line.c_str(), c->says) != nullptr)
      {
        f.cause = c;
      }
    }
  }
  if (f.cause != nullptr)
  {
    f.facts = facts_of(lines);
    return f;
  }
  f.cause = r.exited && r.status == 0 ? &causes::wrong_output : &causes::tensum_failed;
  f.facts = how_it_ended(r) + ", and " + std::to_string(r.out.size()) + " bytes of output that are not 30";
  if (!lines.empty())
  {
    f.facts += ": " + facts_of(lines);
  }
  return f;
}

std::string reason(std::vector<finding> const& findings, std::size_t gpu_count, std::size_t limit)
{
  // Findings of one cause and the same facts are one part, naming its GPUs.
  struct part
  {
    finding const* first;
    std::vector<std::string> gpus;
  };
  std::vector<part> parts;
  for (finding const& f : findings)
  {
    bool merged = false;
    for (part& p : parts)
    {
      if (p.first->cause->code == f.cause->code && p.first->facts == f.facts && !f.gpu.empty() &&
          !p.gpus.empty())
      {
        p.gpus.push_back(f.gpu);
        merged = true;
        break;
      }
    }
    if (!merged)
    {
      parts.push_back({&f, f.gpu.empty() ? std::vector<std::string>{} : std::vector<std::string>{f.gpu}});
    }
  }

  std::string text = "tensum:";
  for (std::size_t i = 0; i < parts.size(); ++i)
  {
    part const& p = parts[i];
    text += i == 0 ? " " : " | ";
    text += p.first->cause->code;
    text += ": ";
    if (p.gpus.size() > 1 && p.gpus.size() == gpu_count)
    {
      text += "all " + std::to_string(gpu_count) + " GPUs: ";
    }
    else if (!p.gpus.empty())
    {
      text += p.gpus.size() == 1 ? "GPU " : "GPUs ";
      for (std::size_t k = 0; k < p.gpus.size(); ++k)
      {
        text += (k == 0 ? "" : ", ") + p.gpus[k];
      }
      text += ": ";
    }
    text += p.first->facts;
  }
  if (text.size() <= limit)
  {
    return text;
  }
  // Cut at a word, with a mark that it was cut.
  std::string const mark = "\u2026";
  std::size_t cut = text.rfind(' ', limit - mark.size());
  if (cut == std::string::npos || cut < limit / 2)
  {
    cut = limit - mark.size();
  }
  text.erase(cut);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == ';' || text.back() == ',' || text.back() == ':'))
  {
    text.pop_back();
  }
  return text + mark;
}

} // namespace healthcheck
