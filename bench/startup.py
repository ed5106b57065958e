#!/usr/bin/env python3
"""Start-up benchmark: tensum against the floor (a program linked like it that
only creates the CUDA context) and a raw program (one hand-written kernel).

The programs run interleaved, the order rotated each round, after a warm-up
round that is not counted. Each program's wall time is given as median, p10
and p90; each ratio is the median of the per-round ratios, so that a slow
moment of the machine weighs on both sides of it alike.

On a GPU it measures the warm start (compute cache filled), the cold start (a
fresh, empty CUDA_CACHE_PATH for every run) and eager module loading against
the default. Without one it measures the failure path: from start to exit 1
for tensum and the floor.

    bench/startup.py [--build DIR] [--runs N]
"""

import argparse
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def percentile(values, p):
    values = sorted(values)
    k = (len(values) - 1) * p / 100
    lo, hi = int(k), min(int(k) + 1, len(values) - 1)
    return values[lo] + (values[hi] - values[lo]) * (k - lo)


def run_once(path, env, expect):
    start = time.perf_counter()
    done = subprocess.run([path], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    elapsed = time.perf_counter() - start
    if done.returncode != expect:
        sys.exit(f"{path} exited {done.returncode}, expected {expect}:\n{done.stderr.decode()}")
    return elapsed


def measure(programs, runs, expect, env=None, fresh_cache=False):
    """Times each program `runs` times, interleaved, in environment `env`
    (None: this one); with fresh_cache, each run gets an empty compute cache."""
    times = {name: [] for name in programs}
    names = list(programs)
    for round_no in range(runs + 1):
        shift = round_no % len(names)
        for name in names[shift:] + names[:shift]:
            run_env = env
            if fresh_cache:
                cache = tempfile.mkdtemp(prefix="tensum-cache-")
                run_env = dict(env or os.environ, CUDA_CACHE_PATH=cache)
            elapsed = run_once(programs[name], run_env, expect)
            if fresh_cache:
                shutil.rmtree(cache, ignore_errors=True)
            if round_no > 0:
                times[name].append(elapsed)
    return times


def ratio(times, a, b):
    return statistics.median(x / y for x, y in zip(times[a], times[b]))


def table(title, times, ratios):
    print(f"\n{title}")
    print(f"  {'program':<12} {'median ms':>10} {'p10 ms':>8} {'p90 ms':>8}")
    for name, values in times.items():
        ms = [v * 1000 for v in values]
        print(f"  {name:<12} {statistics.median(ms):>10.3f} {percentile(ms, 10):>8.3f} {percentile(ms, 90):>8.3f}")
    for a, b in ratios:
        print(f"  {a}/{b}: {ratio(times, a, b):.3f}")


def cache_value(build, key):
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as cache:
            for line in cache:
                if line.startswith(key + ":"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return "unknown"


def cpu_model():
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def gpu_and_driver(floor):
    """The first GPU's name and the driver version, or None without a GPU.

    There is a GPU where the floor program, which only creates a CUDA
    context, succeeds: the rule that the tests' harnesses follow too."""
    if subprocess.run([floor], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
        return None
    try:
        out = subprocess.run(
            ["nvidia-smi", "--query-gpu=name,driver_version,compute_cap", "--format=csv,noheader", "-i", "0"],
            capture_output=True, text=True, check=True).stdout.strip()
        return out
    except (OSError, subprocess.CalledProcessError):
        return "an NVIDIA GPU (nvidia-smi cannot name it)"


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(here, "..", "build"),
                        help="a build tree configured with -DTENSUM_BENCHMARK=ON (default: build)")
    parser.add_argument("--runs", type=int, default=30, help="counted runs of each program (default: 30)")
    args = parser.parse_args()
    if args.runs < 1:
        parser.error("--runs must be at least 1")

    build = os.path.abspath(args.build)
    programs = {"tensum": os.path.join(build, "tensum"),
                "floor": os.path.join(build, "bench", "floor"),
                "raw": os.path.join(build, "bench", "raw")}
    for path in programs.values():
        if not os.access(path, os.X_OK):
            sys.exit(f"{path} is missing: configure {build} with -DTENSUM_BENCHMARK=ON and build it")

    print(f"machine: {platform.node()}, {cpu_model()}, {os.cpu_count()} CPUs, Linux {platform.release()}")
    nvcc = cache_value(build, "CMAKE_CUDA_COMPILER")
    try:
        release = subprocess.run([nvcc, "--version"], capture_output=True, text=True).stdout
        release = next(line for line in release.splitlines() if "release" in line).strip()
    except (OSError, StopIteration):
        release = "unknown"
    print(f"toolkit: {nvcc}: {release}")
    print(f"architectures: {cache_value(build, 'CMAKE_CUDA_ARCHITECTURES')}")
    print(f"runs: {args.runs} counted of each, after one warm-up round")

    gpu = gpu_and_driver(programs["floor"])
    if gpu is None:
        print("GPU: none here, so this measures the failure path: start to exit 1 without a driver")
        times = measure({"tensum": programs["tensum"], "floor": programs["floor"]}, args.runs, expect=1)
        table("failure path (no driver)", times, [("tensum", "floor")])
        return

    print(f"GPU: {gpu}")
    ratios = [("tensum", "floor"), ("tensum", "raw")]
    warm = measure(programs, args.runs, expect=0)
    table("warm (compute cache as it is)", warm, ratios)

    cold = measure(programs, args.runs, expect=0, fresh_cache=True)
    table("cold (a fresh, empty CUDA_CACHE_PATH each run)", cold, ratios)
    print(f"  tensum cold/warm: {statistics.median(cold['tensum']) / statistics.median(warm['tensum']):.3f}")

    eager_env = dict(os.environ, CUDA_MODULE_LOADING="EAGER")
    eager = measure(programs, args.runs, expect=0, env=eager_env)
    table("CUDA_MODULE_LOADING=EAGER", eager, ratios)
    print(f"  tensum eager/default: {statistics.median(eager['tensum']) / statistics.median(warm['tensum']):.3f}")


if __name__ == "__main__":
    main()
