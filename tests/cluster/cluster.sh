#!/usr/bin/env bash
# A Slurm cluster on loopback for the tests, and docs/clusters.md's ways of checking
# a cluster's nodes with tensum, run against it.
#
#   cluster.sh start STATE SLURM TENSUM [--needs PATH]... [--made-up] (--node NAME VAR=VALUE...)...
#   cluster.sh every-node STATE [--program PATH] (NAME REGEX)...
#   cluster.sh every-gpu STATE [--program PATH] RECORDS NAME...
#   cluster.sh per-node STATE [--program PATH] (NAME REGEX)...
#   cluster.sh healthcheck STATE HEALTHCHECK HEALTHY STANDIN TENSUM NO_DRIVER
#   cluster.sh prolog STATE HEALTHCHECK HEALTHY STANDIN
#   cluster.sh stop STATE
#
# start: one slurmctld, one slurmd for each node NAME and a private munged,
# all on 127.0.0.1 and on ports that are free, with the Slurm that
# install_slurm.sh unpacked into SLURM. Every node has two GPUs, device files
# made for them; a node's tasks run with its VAR=VALUE settings (its driver
# state), by a TaskProlog. With --made-up, every slurmd runs on a node of
# its own (driver/node.sh) of eight GPUs, laid out in STATE/nodes/NAME, with
# its /etc/tensum in STATE/etc/NAME. STATE, a folder of the build tree, says
# where the cluster lives; the daemons run on after start returns, until
# stop ends them, each by its PID. --needs: skip unless PATH, which a setup
# test makes, is there.
#
# every-node, every-gpu, per-node: run docs/clusters.md's command lines, with
# TENSUM (or PATH) as tensum, and check what they report: every node fails
# with exit status 1, and its tasks' diagnostics match its own REGEX (grep -E),
# and the tasks of each node NAME given to every-gpu were started with
# distinct GPUs in CUDA_VISIBLE_DEVICES, which that node's stand-in driver
# wrote into RECORDS.
# healthcheck: HEALTHCHECK (tensum-healthcheck) as the nodes'
# HealthCheckProgram, each node in its driver state: every node NAME must be
# drained with a reason matching its REGEX; a node whose tensum is HEALTHY (a
# program that prints 30) again is undrained; a node an admin drained stays
# drained with the admin's reason; a tensum that hangs in the driver (the
# stand-in library in STANDIN, told to) is reported within the limit and
# leaves no process behind; of a node's two GPUs, the one that fails is named.
# prolog: HEALTHCHECK as the Prolog: a job on the failing node NAME is
# requeued held, and the node drained with a reason matching REGEX.
# Both leave the cluster as they found it: nodes resumed, programs unset.
# The command lines of docs/clusters.md are read from it (guide) and run by
# eval as they stand.
# shellcheck disable=SC2016
# shellcheck source=../harness/harness.sh
. "$(dirname "$0")/../harness/harness.sh"
top=$(cd "$(dirname "$0")/../.." && pwd)
node_sh=$top/tests/driver/node.sh
verb=$1 state=$2
shift 2

# The cluster's own folder is outside the build tree, since the paths of the
# Unix sockets in it must be short (short_tmp). What must be executable (the
# TaskProlog) stays in the build tree, since /tmp may be mounted noexec.
run_dir() {
  readlink "$state/run" 2>/dev/null
}

# Points this shell's Slurm commands at the cluster.
use_cluster() {
  run=$(run_dir)
  [ -d "$run" ] || skip "the cluster did not start (see cluster.start)"
  slurm_libraries='' slurm_plugins=''
  # shellcheck source=/dev/null
  . "$run/slurm/paths"
  export SLURM_CONF=$run/slurm.conf LD_LIBRARY_PATH=$slurm_libraries
  export PATH=$run/bin:$run/slurm/bin:$PATH
}

# Ends every daemon listed in the cluster's pids file, by its PID: TERM, then
# KILL after 10 s. A PID that no longer runs one of this cluster's daemons is
# left alone.
stop_daemons() {
  local name pid left=()
  [ -f "$run/pids" ] || return 0
  while read -r name pid; do
    if grep -qF "$run" "/proc/$pid/cmdline" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null && left+=("$pid")
    fi
  done < <(tac "$run/pids")
  [ ${#left[@]} -gt 0 ] || return 0
  wait_for 10 none_alive "${left[@]}" && return 0
  echo "killing the daemons that still run after 10 s: ${left[*]}"
  kill -KILL "${left[@]}" 2>/dev/null
  wait_for 5 none_alive "${left[@]}"
}

none_alive() {
  local pid
  for pid; do
    ! kill -0 "$pid" 2>/dev/null || return 1
  done
}

# Starts a daemon in a session of its own, in the background, and lists it.
launch() {
  local name=$1
  shift
  setsid "$@" </dev/null >"$run/log/$name.out" 2>&1 &
  echo "$name $!" >>"$run/pids"
}

# Free TCP ports on 127.0.0.1, as many as asked for, below the ephemeral
# range, from which the tests' other connections take theirs at the same
# moment.
free_ports() {
  python3 -c '
import random, socket, sys
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
held = []
for port in random.sample(range(low // 2, low), 200):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        s.close()
        continue
    held.append(s)
    if len(held) == int(sys.argv[1]):
        break
if len(held) < int(sys.argv[1]):
    sys.exit("no free ports below the ephemeral range")
print(" ".join(str(s.getsockname()[1]) for s in held))' "$1"
}

# Waits up to SECONDS for COMMAND to succeed. The limit is of time, not of
# tries: a Slurm client that waits for an answer takes seconds a try.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  while [ "$SECONDS" -lt "$deadline" ]; do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  "$@" >/dev/null 2>&1
}

all_idle() {
  [ "$(sinfo -h -N -o '%N %t' | sort -u | grep -c ' idle$')" -eq "${#nodes[@]}" ]
}

stop_unless_started() {
  if [ "$started" != yes ]; then
    stop_daemons
    tail -n 20 "$run"/log/*.log
  fi
}

start() {
  [ "$(id -u)" -eq 0 ] || skip "the cluster's GPUs are device files made with mknod, which takes root"
  [[ $state$1 != *' '* ]] ||
    skip "slurm.conf cannot hold a path with a space, and the cluster's Slurm and TaskProlog are in $state"
  require_no_gpu
  require_no_driver
  local slurm=$1 tensum=$2 node
  shift 2
  require_built "$slurm/paths"
  while [ "${1:-}" = --needs ]; do
    require_built "$2"
    shift 2
  done
  made_up=no
  if [ "${1:-}" = --made-up ]; then
    made_up=yes
    shift
  fi
  nodes=() settings=()
  while [ $# -gt 0 ]; do
    [ "$1" = --node ] || fail "expected --node NAME, got $1"
    nodes+=("$2")
    settings+=("")
    shift 2
    while [ $# -gt 0 ] && [ "$1" != --node ]; do
      settings[-1]+="export $1"$'\n'
      shift
    done
  done
  [ ${#nodes[@]} -gt 0 ] || fail "no --node given"

  if run=$(run_dir); then
    stop_daemons
    rm -rf "$run"
  fi
  mkdir -p "$state"
  run=$(mktemp -d "$(short_tmp)/tensum-cluster.XXXXXX") || fail "cannot make the cluster's folder"
  chmod 755 "$run"
  ln -sfn "$run" "$state/run"
  # Whatever fails from here on stops what has started.
  started=no
  at_exit stop_unless_started
  mkdir -p "$run"/{bin,ctld,log,dev,munge}
  ln -s "$(realpath "$slurm")" "$run/slurm"
  ln -s "$tensum" "$run/bin/tensum"
  use_cluster

  # munged wants its socket's folder to be readable by all but writable by
  # its owner only, and its key to be the owner's alone.
  chmod 755 "$run/munge"
  head -c 1024 /dev/urandom >"$run/munge.key"
  chmod 600 "$run/munge.key"
  local socket=$run/munge/socket
  launch munged "$run/slurm/bin/munged" --foreground --socket="$socket" --key-file="$run/munge.key" \
    --pid-file="$run/munged.pid" --seed-file="$run/munged.seed" --log-file="$run/log/munged.log"
  wait_for 10 test -S "$socket" || fail "munged did not start"
  echo "munged is up"

  local gpus=2 gpu_files="$run/dev/nvidia[0-1]" start_slurmd=()
  if [ "$made_up" = yes ]; then
    gpus=8 gpu_files='/dev/nvidia[0-7]'
    for node in "${nodes[@]}"; do
      rm -rf "${state:?}/nodes/$node" "${state:?}/etc/$node"
      mkdir -p "$state/etc/$node"
      # shellcheck disable=SC2046
      "$node_sh" --lay-out "$state/nodes/$node" --module 1.0.0 --uvm --dev nvidiactl:255 --dev nvidia-uvm:0 \
        $(for i in $(seq 0 7); do
          printf -- '--pci 0000:%02x:00.0:0x10de:0x030200:nvidia --gpu 0000:%02x:00.0:%d --dev nvidia%d:%d ' \
            $((i + 1)) $((i + 1)) "$i" "$i" "$i"
        done) || fail "cannot lay out the node $node"
    done
  else
    for i in 0 1; do
      mknod "$run/dev/nvidia$i" c 195 "$i" || fail "cannot make the device file $run/dev/nvidia$i"
    done
  fi

  # A slurmd's own environment does not reach its tasks: the TaskProlog
  # gives each node's tasks their driver state.
  {
    echo '#!/bin/sh'
    echo 'echo unset LD_LIBRARY_PATH'
    echo 'case $SLURMD_NODENAME in'
    for i in "${!nodes[@]}"; do
      printf '%s) cat <<"SETTINGS"\n%sSETTINGS\n;;\n' "${nodes[i]}" "${settings[i]}"
    done
    echo 'esac'
  } >"$state/task-prolog"
  chmod +x "$state/task-prolog"

  # The ports are free when chosen, but another program may take one before
  # a daemon binds it: then the cluster starts again on other ports.
  local ports attempt started_at=$SECONDS
  for attempt in 1 2 3; do
    read -r -a ports < <(free_ports $((${#nodes[@]} + 1))) || fail "no free ports"
    {
      echo "ClusterName=tensum-test"
      echo "SlurmctldHost=localhost(127.0.0.1)"
      echo "SlurmctldPort=${ports[0]}"
      echo "CommunicationParameters=NoInAddrAny,NoCtldInAddrAny"
      echo "AuthType=auth/munge"
      echo "AuthInfo=socket=$socket"
      echo "CredType=cred/munge"
      echo "SlurmUser=root"
      echo "SlurmdUser=root"
      echo "PluginDir=$slurm_plugins"
      echo "StateSaveLocation=$run/ctld"
      echo "SlurmdSpoolDir=$run/spool-%n"
      echo "SlurmctldPidFile=$run/slurmctld.pid"
      echo "SlurmdPidFile=$run/slurmd-%n.pid"
      echo "SlurmctldLogFile=$run/log/slurmctld.log"
      echo "SlurmdLogFile=$run/log/slurmd-%n.log"
      echo "ProctrackType=proctrack/linuxproc"
      echo "TaskPlugin=task/none"
      echo "TaskProlog=$state/task-prolog"
      echo "SelectType=select/cons_tres"
      echo "SchedulerType=sched/builtin"
      echo "GresTypes=gpu"
      echo "SlurmdParameters=config_overrides"
      echo "AccountingStorageType=accounting_storage/none"
      echo "JobAcctGatherType=jobacct_gather/none"
      echo "JobCompType=jobcomp/none"
      echo "MpiDefault=none"
      echo "MailProg=/bin/true"
      echo "ReturnToService=2"
      echo "KillWait=5"
      for i in "${!nodes[@]}"; do
        echo "NodeName=${nodes[i]} NodeHostname=localhost NodeAddr=127.0.0.1 Port=${ports[i + 1]} CPUs=2 Gres=gpu:$gpus"
      done
      echo "PartitionName=all Nodes=$(IFS=,; echo "${nodes[*]}") Default=YES MaxTime=5 State=UP"
    } >"$run/slurm.conf"
    printf 'AutoDetect=off\nName=gpu File=%s\n' "$gpu_files" >"$run/gres.conf"

    echo "starting slurmctld and ${#nodes[@]} slurmd on ports ${ports[*]}"
    launch slurmctld "$run/slurm/bin/slurmctld" -D -f "$run/slurm.conf"
    for node in "${nodes[@]}"; do
      mkdir -p "$run/spool-$node"
      start_slurmd=()
      [ "$made_up" = no ] || start_slurmd=("$node_sh" --from "$state/nodes/$node" --etc-tensum "$state/etc/$node" --)
      launch "slurmd-$node" "${start_slurmd[@]}" "$run/slurm/bin/slurmd" -D -N "$node" -f "$run/slurm.conf" \
        -d "$run/slurm/bin/slurmstepd"
    done
    wait_for 30 all_idle && break
    sinfo -N
    grep -qs 'Address already in use' "$run"/log/*.log ||
      fail "the nodes did not come up in 30 s"
    # Which daemon said so, and when, for whoever reads why a start was slow.
    grep -s 'Address already in use' "$run"/log/*.log | tail -n 3
    echo "a port was taken (attempt $attempt of 3): starting Slurm again on other ports"
    # Only Slurm's daemons are stopped; munged stays.
    grep '^munged ' "$run/pids" >"$run/pids.munged"
    grep -v '^munged ' "$run/pids" >"$run/pids.slurm"
    mv "$run/pids.slurm" "$run/pids"
    stop_daemons
    mv "$run/pids.munged" "$run/pids"
    for log in "$run"/log/slurm*.log; do mv "$log" "$log.$attempt"; done
    [ "$attempt" -lt 3 ] || fail "the nodes did not come up: their ports were taken three times"
  done
  sinfo -N
  echo "up in $((SECONDS - started_at)) s: ${nodes[*]}, on ports ${ports[*]}"
  started=yes
}

stop() {
  run=$(run_dir) || { echo "no cluster to stop"; return 0; }
  if [ -d "$run" ]; then
    use_cluster
    scancel --user=root 2>/dev/null
    wait_for 10 sh -c '[ -z "$(squeue -h)" ]' || echo "jobs still queued: $(squeue -h)"
    stop_daemons
    rm -rf "$state/logs"
    cp -r "$run/log" "$state/logs"
    rm -rf "$run"
  fi
  rm -f "$state/run"
  echo "stopped; the daemons' logs are in $state/logs"
}

# Uses PROGRAM in place of tensum, where --program gives one.
program_option() {
  if [ "${1:-}" = --program ]; then
    mkdir -p "$tmp/bin"
    ln -s "$2" "$tmp/bin/tensum"
    export PATH=$tmp/bin:$PATH
    shifted=2
  else
    shifted=0
  fi
}

# The tasks that srun's error lines give for NODE ("srun: error: n2: tasks
# 2-3: Exited with exit code 1"), one a line.
failed_tasks() {
  sed -n "s/^srun: error: $1: tasks\{0,1\} \([0-9,-]*\): Exited with exit code 1$/\1/p" "$2" |
    tr ',' '\n' | while IFS=- read -r first last; do seq "$first" "${last:-$first}"; done
}

# The diagnostic of TASK, from srun's labelled standard error.
task_lines() {
  sed -n "s/^ *$1: //p" "$2"
}

# The command lines of the block that docs/clusters.md marks as tested by
# NAME ("<!-- tested: NAME ... -->" before it): the guide's own lines are
# the ones run, so that it cannot drift from what was tested.
guide_block() {
  awk -v name="$1" '
    $0 ~ "^<!-- tested: " name "[ -]" { marked = 1; next }
    marked && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' "$top/docs/clusters.md"
}

# The block NAME, which must be there.
guide() {
  local block
  block=$(guide_block "$1")
  [ -n "$block" ] || fail "docs/clusters.md has no block marked as tested: $1"
  printf '%s\n' "$block"
}

# Runs a command line, as docs/clusters.md gives it, and shows what it printed.
run_readme() {
  echo "\$ $*"
  eval "$*" >"$tmp/out" 2>"$tmp/err"
  status=$?
  [ -z "${nodes:-}" ] || echo "nodes=$nodes"
  echo "exit status: $status"
  echo "--- standard output:"; cat "$tmp/out"
  echo "--- standard error:"; cat "$tmp/err"
  echo "---"
}

# Runs the guide's srun line SRUN on every node that responds, which must
# fail as it does on a cluster without a GPU: srun's exit status is not 0,
# and no task wrote on standard output.
srun_every_node() {
  run_readme "$(guide every-node | head -n 1)"
  run_readme "$1"
  [ "$status" -ne 0 ] || fail "srun exited 0, and no node has a GPU"
  [ ! -s "$tmp/out" ] || fail "a task's tensum wrote on standard output"
}

every_node() {
  srun_every_node "$(guide every-node | sed -n 2p)"
  while [ $# -gt 0 ]; do
    local node=$1 regex task
    regex=$(expand_regex "$2") || fail "$regex"
    shift 2
    task=$(failed_tasks "$node" "$tmp/err")
    [ -n "$task" ] || fail "$node: srun names no task that exited with status 1"
    task_lines "$task" "$tmp/err" | grep -Eq -- "$regex" || fail "$node: no line of task $task matches $regex"
    echo "$node: task $task exited 1 and said why"
  done
}

every_gpu() {
  local records=$1 node task gpus
  shift
  rm -f "$records"
  srun_every_node "$(guide every-gpu | sed 's/--ntasks-per-node=G /--ntasks-per-node=2 /')"
  for node in $(sinfo -h -N -o %N | sort -u); do
    [ "$(failed_tasks "$node" "$tmp/err" | wc -l)" -eq 2 ] || fail "$node: not both of its tasks exited with status 1"
  done
  # The stand-in driver of the nodes named records the CUDA_VISIBLE_DEVICES
  # that each task's tensum was started with.
  for node; do
    gpus=$(sort -u "$records" 2>/dev/null | grep -v '^(unset)$' | paste -sd' ')
    echo "$node: its tasks saw CUDA_VISIBLE_DEVICES $gpus"
    [ "$(wc -w <<<"$gpus")" -eq 2 ] || fail "$node: its two tasks were not given a GPU each"
  done
}

per_node() {
  run_readme "$(guide per-node)"
  while [ $# -gt 0 ]; do
    local node=$1 regex
    regex=$(expand_regex "$2") || fail "$regex"
    shift 2
    grep -qx "$node: exit status 1" "$tmp/out" || fail "$node: its job did not exit with status 1"
    echo "--- tensum-$node.log:"
    cat "tensum-$node.log"
    grep -Eq -- "$regex" "tensum-$node.log" || fail "$node: no line of its log matches $regex"
  done
}

# --- The health check -----------------------------------------------------
# On a cluster of made-up nodes (start --made-up), the health check runs as
# docs/clusters.md configures it: by its bare path, from slurm.conf's lines
# in the guide, with each node's settings in its own /etc/tensum. Each node's
# tensum is STATE/tensum-NODE, which records each run (the job's id, or
# "check", and the GPU) in STATE/runs-NODE and then does what
# STATE/program-NODE says, as a shell snippet: the node's state.

# The reason a node is drained for, or nothing; its state's flags.
node_reason() {
  sinfo -h -N -n "$1" -o '%E' | head -n 1 | sed 's/^none$//'
}
node_state() {
  scontrol show node "$1" | sed -n 's/.*[[:space:]]State=\([^[:space:]]*\).*/\1/p' | head -n 1
}
is_drained_with() {
  [[ $(node_state "$1") == *DRAIN* ]] && grep -Eq -- "$2" <<<"$(node_reason "$1")"
}
is_undrained() {
  [[ $(node_state "$1") != *DRAIN* ]]
}

# Sets slurm.conf's LINES (KEY=VALUE...), replacing what they set, and has
# the daemons read it again.
set_conf() {
  local line key
  for line; do
    key=${line%%=*}
    sed -i "/^$key=/d" "$run/slurm.conf"
    [ "$line" = "$key=" ] || echo "$line" >>"$run/slurm.conf"
  done
  scontrol reconfigure || fail "scontrol reconfigure failed"
}

# slurm.conf's lines of the guide's block, with the health check at
# HEALTHCHECK and, where given, KEY=VALUE in place of the guide's.
guide_conf() {
  local healthcheck=$1 line key
  shift
  guide healthcheck | grep -v '^#' | sed "s|=/usr/libexec/tensum/tensum-healthcheck$|=$healthcheck|" |
    while read -r line; do
      key=${line%%=*}
      for override; do
        [ "${override%%=*}" != "$key" ] || line=$override
      done
      printf '%s\n' "$line"
    done
}

# The node's settings file: the cluster's scontrol (this Slurm, unpacked in
# the build tree, needs its libraries named), its tensum, and LINES.
settings() {
  local node=$1
  shift
  printf '%s\n' "scontrol=$state/scontrol" "tensum=$state/tensum-$node" "$@" >"$state/etc/$node/healthcheck.conf"
  chmod 644 "$state/etc/$node/healthcheck.conf"
}

# The node's state: PROGRAM, a shell snippet that its tensum runs.
program() {
  printf '%s\n' "$2" >"$state/program-$1"
}

# slurmd runs the health check (or the prolog, KIND) through $state/check,
# which records in STATE/KIND-NODE when each run begins and ends: what the
# waits below wait for.
record() {
  if [ -f "$state/$1-$2" ]; then wc -l <"$state/$1-$2"; else echo 0; fi
}
# The runs of KIND on NODE that began after the first LINES lines of its
# record, and have ended: one under way then is not counted.
ended_since() {
  [ -f "$state/$1-$2" ] || { echo 0; return; }
  tail -n "+$(($3 + 1))" "$state/$1-$2" | sed '1{/^end/d}' | grep -c '^end'
}
at_least_ended() {
  [ "$(ended_since "$1" "$2" "$3")" -ge "$4" ]
}
# Waits for COUNT more of the node's health checks, begun from now on.
wait_checks() {
  local node=$1 from
  from=$(record check "$node")
  wait_for 60 at_least_ended check "$node" "$from" "$2" || fail "$node: its health check did not run $2 more times"
}

setup_nodes() {
  local healthy=$1 node
  # The health check and the prolog write their scontrol calls before they
  # end, so a run's end is when its drain, if any, shows.
  printf '#!/bin/sh\nkind=check\n[ -z "$SLURM_JOB_ID" ] || kind=prolog\nrecord=%s/$kind-$SLURMD_NODENAME\n%s\n' \
    "$state" 'echo "begin $SLURM_JOB_ID" >>"$record"; "$0.program" "$@"; status=$?
echo "end $status $SLURM_JOB_ID" >>"$record"; exit $status' \
    >"$state/check"
  chmod +x "$state/check"
  printf '#!/bin/sh\nLD_LIBRARY_PATH=%s SLURM_CONF=%s exec %s "$@"\n' \
    "$slurm_libraries" "$run/slurm.conf" "$run/slurm/bin/scontrol" >"$state/scontrol"
  chmod +x "$state/scontrol"
  for node in $(sinfo -h -N -o %N | sort -u); do
    [ -d "$state/etc/$node" ] || skip "the cluster's nodes are not made up (cluster.start --made-up)"
    printf '#!/bin/sh\necho "${SLURM_JOB_ID:-check} $CUDA_VISIBLE_DEVICES" >>%s\n. %s\n' \
      "$state/runs-$node" "$state/program-$node" >"$state/tensum-$node"
    chmod +x "$state/tensum-$node"
    rm -f "$state/runs-$node" "$state/check-$node" "$state/prolog-$node"
    program "$node" "exec $healthy"
    settings "$node" timeout=5
  done
}

restore_cluster() {
  set_conf HealthCheckProgram= HealthCheckInterval= HealthCheckNodeState= Prolog= PrologEpilogTimeout= \
    ReturnToService=2 >/dev/null 2>&1
  local node
  for node in $(sinfo -h -N -o %N | sort -u); do
    scontrol update nodename="$node" state=resume >/dev/null 2>&1
    settings "$node"
  done
  scancel --user=root 2>/dev/null
}

show_reasons() {
  sinfo -h -N -o '%N %t %E' | sort -u
}

# The drain reason that names a cause: REGEX (of a line of tensum's, after
# expand_regex) as one part of the reason, up to a "; ", after the cause's
# code and the GPUs it names, if any.
cause_in_reason() {
  local regex=${1#^tensum: }
  printf '%s\n' "^tensum: [a-z-]+: ((GPUs? |all [0-9]+ GPUs)[^:]*: )?(.*; )?${regex%\$}[^;]*(;|$)"
}

none_marked() {
  [ -z "$(marked_processes "$1")" ]
}

# Waits until CONDITION holds or, once the evidence is in, says whether it
# does: the node's next 3 health checks have ended (given a job, its
# prolog on the node has), since each run's scontrol calls end before it
# does. The time is a safety net only.
until_evidence() {
  local node=$1 job=$2 from deadline=$((SECONDS + 60))
  shift 2
  from=$(record check "$node")
  until "$@"; do
    if { [ -n "$job" ] && grep -qs "^end [0-9]* $job\$" "$state/prolog-$node"; } ||
      { [ -z "$job" ] && at_least_ended check "$node" "$from" 3; } || [ "$SECONDS" -ge "$deadline" ]; then
      "$@"
      return
    fi
    sleep 0.1
  done
}
# The node drained by its health check (or by the prolog of JOB) with a
# reason matching REGEX.
drained() {
  until_evidence "$1" "${3:-}" is_drained_with "$1" "$2" ||
    { show_reasons; fail "$1 was not drained with a reason matching $2"; }
  echo "$1: drained: $(node_reason "$1")"
}
undrained() {
  until_evidence "$1" "" is_undrained "$1" || { show_reasons; fail "$1, $2, was not undrained"; }
  echo "$1: $2: undrained"
}

healthcheck() {
  local program=$1 healthy=$2 standin=$3 tensum=$4 no_driver=$5 marker=tensum-hang-$$
  at_exit restore_cluster
  setup_nodes "$healthy"
  local conf
  ln -sf "$program" "$state/check.program"
  mapfile -t conf < <(guide_conf "$state/check" HealthCheckInterval=2 | grep -v '^Prolog')
  # The cluster returns a DOWN node to service as soon as it responds
  # (ReturnToService=2), which each health check has it do.
  set_conf "${conf[@]}" ReturnToService=1

  # A GPU lost from the module's list, the seven others working: named in
  # the first 60 characters, as `sinfo -R -o %60E` shows them.
  "$node_sh" --lay-out "$state/nodes/n1" --pci 0000:09:00.0:0x10de:0x030200 --gone 0000:09:00.0 ||
    fail "cannot lose a GPU of n1"
  drained n1 '^tensum: lost: GPU 0000:09:00\.0: on the PCI bus'
  [[ $(node_reason n1 | cut -c1-60) == *0000:09:00.0* ]] || fail "n1: the lost GPU is not in the first 60 characters"
  rm -rf "$state/nodes/n1/sys/bus/pci/devices/0000:09:00.0"
  undrained n1 "its GPU back"

  # Every GPU hangs in the driver, every other one ignoring SIGTERM: one
  # cause for the node, within the deadline, and no run left behind.
  program n2 "export LD_LIBRARY_PATH=$standin STANDIN_DRIVER_VERSION=99000 TENSUM_MARK=$marker
case \$CUDA_VISIBLE_DEVICES in *[13579]) export STANDIN_HANG=ignore-term ;; *) export STANDIN_HANG=1 ;; esac
exec $tensum"
  drained n2 '^tensum: hang: all 8 GPUs: no result within 5 s \(killed\)$'
  program n2 "exec $healthy"
  undrained n2 "healthy again"
  # The checks under way when it was healed end their runs within their
  # deadline and the kill.
  wait_for 15 none_marked "$marker" || fail "a hanging tensum was left running: $(marked_processes "$marker" | paste -sd" ")"
  echo "n2: no hanging tensum left"

  # A driver state, which tensum names; an admin's drain stays, failing or
  # healthy.
  program n3 "LD_LIBRARY_PATH=$no_driver exec $tensum"
  drained n3 "$(cause_in_reason "$(expand_regex "^tensum: no NVIDIA driver was found")")"
  scontrol update nodename=n3 state=drain reason="admin: maintenance" || fail "cannot drain n3"
  wait_checks n3 2
  is_drained_with n3 '^admin: maintenance$' || { show_reasons; fail "the health check changed an admin's drain"; }
  program n3 "exec $healthy"
  wait_checks n3 2
  is_drained_with n3 '^admin: maintenance$' || { show_reasons; fail "the health check replaced an admin's reason"; }
  echo "n3: an admin's drain stays: $(node_reason n3)"
  scontrol update nodename=n3 state=resume

  # A node an admin set DOWN is left alone, its GPUs failing.
  scontrol update nodename=n4 state=down reason="admin: PSU" || fail "cannot set n4 down"
  program n4 "LD_LIBRARY_PATH=$no_driver exec $tensum"
  wait_checks n4 2
  if [[ $(node_state n4) != DOWN* ]] || [ "$(node_reason n4)" != "admin: PSU" ]; then
    show_reasons
    fail "the health check changed a DOWN node"
  fi
  echo "n4: DOWN stays: $(node_state n4) $(node_reason n4)"
  program n4 "exec $healthy"
  scontrol update nodename=n4 state=resume

  # Report-only: a failing node stays as it was, and the command that a
  # check shows is the one that drains it, run as it is shown.
  settings n4 timeout=5 report-only=yes
  program n4 "LD_LIBRARY_PATH=$no_driver exec $tensum"
  wait_checks n4 2
  is_undrained n4 || { show_reasons; fail "n4 was drained, though its checks only report"; }
  local would
  would=$("$node_sh" --from "$state/nodes/n4" --etc-tensum "$state/etc/n4" -- env SLURMD_NODENAME=n4 "$program" 2>&1 |
    sed -n 's/^tensum-healthcheck: n4: report-only: would run: //p')
  [ -n "$would" ] || fail "n4's report-only check showed no command"
  echo "n4: report-only: left as it is, and would run: $would"
  sh -c "$would" >/dev/null || fail "the command that n4's check showed failed"
  drained n4 "$(cause_in_reason "$(expand_regex "^tensum: no NVIDIA driver was found")")"
  settings n4 timeout=5
  program n4 "exec $healthy"
  undrained n4 "checked, not only reported"

  # A check that cannot be made does what the site chose.
  settings n3 timeout=5 tensum=/nonexistent/tensum
  drained n3 '^tensum: cannot-check: /nonexistent/tensum does not exist$'
  settings n3 timeout=5
  undrained n3 "checked again"
  settings n1 timeout=5 tensum=/nonexistent/tensum cannot-check=leave
  wait_checks n1 2
  is_undrained n1 || { show_reasons; fail "n1 was drained, though the site chose to leave it"; }
  echo "n1: cannot-check=leave: left as it is"
  show_reasons
}

prolog() {
  local program=$1 healthy=$2 standin_tensum=$3 job
  at_exit restore_cluster
  setup_nodes "$healthy"
  local conf
  ln -sf "$program" "$state/check.program"
  mapfile -t conf < <(guide_conf "$state/check" | grep '^Prolog')
  set_conf "${conf[@]}"

  # A job without GPUs has none to check: no run at all.
  job=$(sbatch --parsable -w n1 --time=1 -o /dev/null --wrap true) || fail "sbatch failed"
  wait_for 30 sh -c "[ -z \"\$(squeue -h -j $job 2>/dev/null)\" ]" || { squeue; fail "job $job without GPUs did not run"; }
  ! grep -q "^$job " "$state/runs-n1" 2>/dev/null || fail "the prolog of job $job, without GPUs, ran tensum"
  is_undrained n1 || { show_reasons; fail "a job without GPUs had its prolog drain n1"; }
  echo "job $job, without GPUs: no run, and n1 stays: $(node_state n1)"

  # A job's GPUs alone, the failing one named by its bus id; the job is
  # requeued held.
  program n3 "STANDIN_TENSUM=one-fails STANDIN_FAILING=GPU-00000000-0000-4000-8000-000000000001 exec $standin_tensum"
  job=$(sbatch --parsable -w n3 --gres=gpu:2 --time=1 -o /dev/null --wrap true) || fail "sbatch failed"
  drained n3 '^tensum: ecc: GPU 0000:02:00\.0: the GPU has an uncorrectable ECC error' "$job"
  wait_for 20 sh -c "squeue -h -j $job -o '%T %r' | grep -q '^PENDING .*held'" ||
    { squeue -j "$job" -o '%i %T %r'; fail "job $job was not requeued held"; }
  # Its user sees why, in the job's AdminComment.
  scontrol show job "$job" | grep -q "AdminComment=n3: tensum: ecc: GPU 0000:02:00\.0: the GPU has an uncorrectable ECC error" ||
    { scontrol show job "$job"; fail "job $job does not say why it was requeued"; }
  echo "job $job: $(squeue -h -j "$job" -o '%T %r'), its runs: $(grep -c "^$job " "$state/runs-n3")"
  echo "job $job: $(scontrol show job "$job" | grep -o 'AdminComment=.*')"
  [ "$(grep -c "^$job " "$state/runs-n3")" -eq 2 ] || fail "the prolog of job $job did not run its 2 GPUs alone"
  # Once the node is fixed, an admin resumes it and releases the job, which
  # then runs, at once where its start is not left to wait out Slurm's delay
  # of a requeued job (BeginTime).
  program n3 "exec $healthy"
  scontrol update nodename=n3 state=resume || fail "cannot resume n3"
  scontrol release "$job" || fail "cannot release job $job"
  scontrol update jobid="$job" starttime=now || fail "cannot start job $job now"
  wait_for 60 sh -c "[ -z \"\$(squeue -h -j $job 2>/dev/null)\" ]" ||
    { squeue -j "$job" -o '%i %T %r'; fail "job $job, released, did not run"; }
  echo "job $job: released once n3 was fixed, and ran"

  # A prolog that cannot check: left, the job runs; drained, it is requeued.
  settings n2 tensum=/nonexistent/tensum cannot-check=leave
  job=$(sbatch --parsable -w n2 --gres=gpu:1 --time=1 -o /dev/null --wrap true) || fail "sbatch failed"
  wait_for 30 sh -c "[ -z \"\$(squeue -h -j $job 2>/dev/null)\" ]" || { squeue; fail "job $job did not run on n2"; }
  is_undrained n2 || { show_reasons; fail "n2 was drained, though the site chose to leave it"; }
  echo "n2: cannot-check=leave: job $job ran, and n2 stays"
  settings n4 tensum=/nonexistent/tensum
  job=$(sbatch --parsable -w n4 --gres=gpu:1 --time=1 -o /dev/null --wrap true) || fail "sbatch failed"
  drained n4 '^tensum: cannot-check: /nonexistent/tensum does not exist$' "$job"
  show_reasons
}

case $verb in
start) start "$@" ;;
stop) stop ;;
healthcheck | prolog)
  use_cluster
  "$verb" "$@"
  ;;
every-node | every-gpu | per-node)
  use_cluster
  program_option "$@"
  shift "$shifted"
  # The guide's lines write their files into the folder they run in.
  cd "$tmp" || fail "cannot enter $tmp"
  "${verb//-/_}" "$@"
  ;;
*) fail "unknown verb $verb" ;;
esac
