#!/usr/bin/env bash
# Runs kalvorn through a real Slurm: installs Slurm and munge (Debian's
# slurm-wlm, munge), starts a one-node cluster on this machine in a private
# directory (munged, slurmctld, slurmd, all as root; a minimal slurm.conf
# with proctrack/linuxproc, task/none, select/cons_tres and no cgroups),
# runs the README's example with the package's own template through
# future.batchtools, checks that every result is identical() to the one
# under plan(sequential), times the calls, cancels one job in the middle of
# a call and checks the message, then stops every daemon it started by its
# process id. Run as root on a Debian machine after `bash tools/test.sh`
# (which installs the package under build/R/library):
#
#   bash tools/slurm-check.sh            # a node of 8 CPUs (or fewer, if fewer)
#   SLURM_CHECK_CPUS=4 bash tools/slurm-check.sh
#   KALVORN_LIBRARY=/path/to/lib bash tools/slurm-check.sh   # another install
#   SLURM_CHECK_ROUNDS=5 bash tools/slurm-check.sh           # interleaved rounds
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
library=${KALVORN_LIBRARY:-$root/build/R/library}
if [ "$(id -u)" -ne 0 ]; then echo "slurm-check: run as root (the daemons run as root)" >&2; exit 1; fi
if [ ! -d "$library/kalvorn" ]; then
  echo "slurm-check: no package under $library: run bash tools/test.sh first" >&2
  exit 1
fi
. "$root/tools/deps.sh"
. "$root/tools/rpackage.sh"
ensure_packages slurm-wlm munge "${R_BUILD_PACKAGES[@]}"

cpus=${SLURM_CHECK_CPUS:-8}
[ "$cpus" -le "$(nproc)" ] || cpus=$(nproc)
host=$(hostname -s)
mem=$(awk '/MemTotal/ { print int($2 / 1024 * 0.8) }' /proc/meminfo)
work=$(mktemp -d /tmp/kalvorn-slurm.XXXXXX)
chmod 0700 "$work"
mkdir -p "$work/state" "$work/spool" "$work/munge" "$work/jobs"
chmod 0755 "$work/jobs"

pids=()
stop_daemons() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
}
trap stop_daemons EXIT

# munge, with its own key, socket and files.
dd if=/dev/urandom of="$work/munge/munge.key" bs=1024 count=1 status=none
chmod 0400 "$work/munge/munge.key"
munged --force --key-file="$work/munge/munge.key" --socket="$work/munge/socket" \
  --pid-file="$work/munge/munged.pid" --log-file="$work/munge/munged.log" \
  --seed-file="$work/munge/munged.seed"
for _ in $(seq 50); do [ -s "$work/munge/munged.pid" ] && break; sleep 0.1; done
pids+=("$(cat "$work/munge/munged.pid")")

cat >"$work/slurm.conf" <<EOF
ClusterName=kalvorn
SlurmctldHost=$host
SlurmUser=root
SlurmdUser=root
SlurmctldPort=6917
SlurmdPort=6918
AuthType=auth/munge
AuthInfo=socket=$work/munge/socket
CredType=cred/munge
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MpiDefault=none
ReturnToService=2
SchedulerType=sched/backfill
NodeName=$host CPUs=$cpus RealMemory=$mem State=UNKNOWN
PartitionName=main Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF="$work/slurm.conf"
slurmctld -f "$SLURM_CONF"
for _ in $(seq 100); do [ -s "$work/slurmctld.pid" ] && break; sleep 0.1; done
pids+=("$(cat "$work/slurmctld.pid")")
slurmd -f "$SLURM_CONF"
for _ in $(seq 100); do [ -s "$work/slurmd.pid" ] && break; sleep 0.1; done
pids+=("$(cat "$work/slurmd.pid")")
for _ in $(seq 120); do
  sinfo -h -o %T 2>/dev/null | grep -q idle && break
  sleep 0.5
done
echo "slurm-check: one-node Slurm $(sinfo -V | awk '{print $2}') on $host with $cpus CPUs: $(sinfo -h -o '%T')"

# The jobs' R finds the package through R_LIBS in the environment they
# inherit from sbatch (Slurm exports the submitting environment).
export R_LIBS="$library${R_LIBS:+:$R_LIBS}"
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1
# batchtools lists the jobs by USER (the package refuses a scheduler plan
# without it); a root shell started by sudo or a container may lack it.
export USER=${USER:-root}
export SLURM_CHECK_CPUS=$cpus
cd "$work/jobs"
status=0
Rscript "$root/tools/slurm-check.R" || status=$?
echo "slurm-check: daemons started by this script (munged, slurmctld, slurmd): ${pids[*]}; stopping them"
exit $status
