# A one-node Slurm cluster for a test, everything under one scratch folder: a munge key and munged,
# slurmctld and slurmd started with a configuration of their own, stopped and removed by
# stop_cluster (run it from an EXIT trap). Nothing is written outside the scratch folder and no
# system service is touched. Sourced, not run.
#
#   start_cluster SCRATCH   starts the daemons and waits until the node takes jobs; exports
#                           SLURM_CONF so that sbatch, squeue and the rest find this cluster
#   stop_cluster            stops the daemons and removes SCRATCH
#   wait_for_jobs ID...     waits until the jobs have left the queue (at most CLUSTER_WAIT seconds)
#   job_state ID            the job's final state as the controller remembers it

# The exit status with which ctest counts a test as skipped (SKIP_RETURN_CODE).
readonly kSkipStatus=77
cluster_dir=
cluster_pids=()

slurm_commands_present() {
  local command
  for command in munged slurmctld slurmd sbatch squeue sinfo scontrol; do
    command -v "$command" >/dev/null 2>&1 || return 1
  done
}

# A TCP port on the loopback that nothing listens on, from a range the usual services avoid.
free_port() {
  local port attempt
  for attempt in $(seq 1 50); do
    port=$((20000 + (RANDOM % 20000)))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

write_slurm_conf() {
  local host=$1 cpus=$2 ctld_port=$3 slurmd_port=$4
  cat >"$cluster_dir/slurm.conf" <<CONF
ClusterName=alphacut-test
SlurmctldHost=$host(127.0.0.1)
SlurmUser=root
SlurmdUser=root
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
AuthType=auth/munge
AuthInfo=socket=$cluster_dir/munge/socket
StateSaveLocation=$cluster_dir/state
SlurmdSpoolDir=$cluster_dir/spool
SlurmctldPidFile=$cluster_dir/slurmctld.pid
SlurmdPidFile=$cluster_dir/slurmd.pid
SlurmctldLogFile=$cluster_dir/log/slurmctld.log
SlurmdLogFile=$cluster_dir/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerType=sched/backfill
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
ReturnToService=2
MinJobAge=300
SlurmdTimeout=60
NodeName=$host NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN
PartitionName=test Nodes=$host Default=YES MaxTime=INFINITE State=UP
CONF
}

start_munge() {
  mkdir -p "$cluster_dir/munge"
  chmod 700 "$cluster_dir/munge"
  head -c 1024 /dev/urandom >"$cluster_dir/munge/key"
  chmod 400 "$cluster_dir/munge/key"
  # --force: the folders above the scratch folder belong to the build, not to munge.
  munged --force --socket="$cluster_dir/munge/socket" --key-file="$cluster_dir/munge/key" \
    --pid-file="$cluster_dir/munge/pid" --log-file="$cluster_dir/log/munged.log" \
    --seed-file="$cluster_dir/munge/seed" || return 1
  cluster_pids+=("$(cat "$cluster_dir/munge/pid")")
}

# Waits until every node of the cluster is idle (ready for jobs), at most 60 seconds.
wait_until_idle() {
  local state attempt
  for attempt in $(seq 1 120); do
    state=$(sinfo -h -N -o %t 2>/dev/null | sort -u | tr '\n' ' ')
    [ "$state" = "idle " ] && return 0
    sleep 0.5
  done
  echo "slurm: the node did not become idle (state: ${state:-none})" >&2
  return 1
}

start_cluster() {
  cluster_dir=$1
  rm -rf "$cluster_dir"
  mkdir -p "$cluster_dir"/{state,spool,log}
  cluster_dir=$(cd "$cluster_dir" && pwd)
  local host cpus ctld_port slurmd_port
  host=$(hostname -s)
  cpus=$(nproc --all)
  ctld_port=$(free_port) && slurmd_port=$(free_port) || {
    echo "slurm: no free port" >&2
    return 1
  }
  [ "$ctld_port" != "$slurmd_port" ] || slurmd_port=$((ctld_port + 1))
  write_slurm_conf "$host" "$cpus" "$ctld_port" "$slurmd_port"
  export SLURM_CONF="$cluster_dir/slurm.conf"
  start_munge || {
    echo "slurm: munged did not start" >&2
    return 1
  }
  # -i: ignore any state a previous controller could have left (there is none: fresh folder).
  slurmctld -f "$SLURM_CONF" -i || return 1
  wait_for_pid_file "$cluster_dir/slurmctld.pid" || return 1
  slurmd -f "$SLURM_CONF" -N "$host" || return 1
  wait_for_pid_file "$cluster_dir/slurmd.pid" || return 1
  wait_until_idle
}

wait_for_pid_file() {
  local attempt
  for attempt in $(seq 1 100); do
    if [ -s "$1" ]; then
      cluster_pids+=("$(cat "$1")")
      return 0
    fi
    sleep 0.1
  done
  echo "slurm: no pid file $1" >&2
  return 1
}

show_logs() {
  local log
  for log in "$cluster_dir"/log/*.log; do
    [ -f "$log" ] || continue
    echo "--- $log (last lines)" >&2
    tail -n 20 "$log" >&2
  done
}

stop_cluster() {
  [ -n "$cluster_dir" ] || return 0
  local pid attempt
  # Newest first: slurmd, slurmctld, then munged, each by the id it wrote.
  for ((i = ${#cluster_pids[@]} - 1; i >= 0; i--)); do
    pid=${cluster_pids[i]}
    kill "$pid" 2>/dev/null || continue
    for attempt in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
  done
  cluster_pids=()
  rm -rf "$cluster_dir"
  cluster_dir=
}

wait_for_jobs() {
  local deadline=$((SECONDS + ${CLUSTER_WAIT:-300}))
  while [ -n "$(squeue -h -j "$(
    IFS=,
    echo "$*"
  )" -o %i 2>/dev/null)" ]; do
    if ((SECONDS > deadline)); then
      echo "slurm: jobs $* still queued after ${CLUSTER_WAIT:-300} seconds" >&2
      squeue >&2
      return 1
    fi
    sleep 0.5
  done
}

job_state() {
  scontrol show job "$1" 2>/dev/null | sed -n 's/.*JobState=\([A-Z_]*\).*/\1/p' | sort -u | tr '\n' ' ' |
    sed 's/ $//'
}
