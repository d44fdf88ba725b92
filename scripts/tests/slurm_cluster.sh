#!/usr/bin/env bash
# A one-node Slurm cluster of the test suite's own, in a folder of the
# build: munged on its own socket and key, slurmctld and slurmd on ports
# free when it starts, so that several suites on one machine each run
# their own cluster.
#
#   slurm_cluster.sh start DIR   starts the three daemons; writes DIR/slurm.conf
#                                (or, where no cluster can run here, DIR/skip
#                                with the reason, and exits 0)
#   slurm_cluster.sh stop DIR    stops them by the pids in their pid files
set -uo pipefail

action=${1:-}
dir=${2:-}
if [[ -z $action || -z $dir ]]; then
  echo "usage: slurm_cluster.sh start|stop DIR" >&2
  exit 2
fi

stop_pid_file() {
  local file=$1 pid
  [[ -s $file ]] || return 0
  pid=$(<"$file")
  [[ $pid =~ ^[0-9]+$ ]] || return 0
  # Only a daemon of this cluster: its command line names this folder, a reused pid does not.
  tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null | grep -qF "$dir/" || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

stop_cluster() {
  stop_pid_file "$dir/slurmd.pid"
  stop_pid_file "$dir/slurmctld.pid"
  stop_pid_file "$dir/munge/munged.pid"
}

if [[ $action == stop ]]; then
  stop_cluster
  exit 0
fi
[[ $action == start ]] || { echo "slurm_cluster.sh: unknown action $action" >&2; exit 2; }

# A run cut short never reached its stop: its daemons would outlive the folder removed below.
stop_cluster
rm -rf "$dir"
mkdir -p "$dir"
skip() {
  echo "$1" > "$dir/skip"
  echo "no Slurm cluster: $1"
  exit 0
}
[[ $(id -u) -eq 0 ]] || skip "not root: slurmd must run as root to start jobs as their users"
for program in munged slurmctld slurmd sbatch sinfo; do
  command -v "$program" > /dev/null || skip "$program is not installed (Debian packages slurm-wlm and munge)"
done

dir=$(cd "$dir" && pwd)
mkdir -p "$dir/munge" "$dir/state" "$dir/spool" "$dir/log"
chmod 700 "$dir/munge"
dd if=/dev/urandom of="$dir/munge/munge.key" bs=1024 count=1 status=none
chmod 400 "$dir/munge/munge.key"
socket=$dir/munge/munge.socket
if ! munged --force --socket="$socket" --key-file="$dir/munge/munge.key" --pid-file="$dir/munge/munged.pid" \
  --log-file="$dir/munge/munged.log" --seed-file="$dir/munge/munged.seed"; then
  cat "$dir/munge/munged.log" >&2 2>/dev/null
  echo "slurm_cluster.sh: munged did not start" >&2
  exit 1
fi

# Two ports nothing listens on now; the kernel picks them.
read -r controller_port node_port < <(/usr/bin/python3 -c '
import socket
held = [socket.socket() for _ in range(2)]
for s in held: s.bind(("", 0))
print(*[s.getsockname()[1] for s in held])')

# The host's own name, reached at 127.0.0.1 whatever the name resolves to.
host=$(hostname -s)
node_line=$(slurmd -C | head -n 1)
cat > "$dir/slurm.conf" <<CONF
ClusterName=suite$$
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$controller_port
SlurmdPort=$node_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$socket
CredType=cred/munge
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/affinity
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
SchedulerParameters=kill_invalid_depend
MpiDefault=none
MailProg=/bin/true
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
$node_line NodeAddr=127.0.0.1
PartitionName=suite Nodes=$host Default=YES State=UP MaxTime=INFINITE
CONF

export SLURM_CONF=$dir/slurm.conf
if ! slurmctld -f "$SLURM_CONF" || ! slurmd -f "$SLURM_CONF"; then
  tail -n 20 "$dir"/log/*.log >&2
  echo "slurm_cluster.sh: the Slurm daemons did not start" >&2
  "$0" stop "$dir"
  exit 1
fi
for _ in $(seq 150); do
  state=$(sinfo -h -o %T 2>/dev/null | head -n 1)
  if [[ $state == idle ]]; then
    echo "Slurm cluster up: $SLURM_CONF (controller port $controller_port, node port $node_port, $node_line)"
    exit 0
  fi
  sleep 0.2
done
tail -n 20 "$dir"/log/*.log >&2
echo "slurm_cluster.sh: the node is not idle after 30 s (state: ${state:-none})" >&2
"$0" stop "$dir"
exit 1
