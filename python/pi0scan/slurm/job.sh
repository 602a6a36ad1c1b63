#!/bin/bash
# One task of a pi0scan job array, started by sbatch in the scan directory:
#   job.sh PI0GEN TASKS JOBS
# Line SLURM_ARRAY_TASK_ID of the file TASKS holds the name of the task's job
# folder and pi0gen's arguments, separated by tabs. pi0gen runs in JOBS/NAME
# with its standard error in stderr.txt there; the exit status and the run
# time in nanoseconds go to slurm/status/NAME.
set -u
pi0gen=$1
tasks=$2
jobs=$3
task=${SLURM_ARRAY_TASK_ID:?job.sh runs as a task of a job array}
fields=()
n=0
while IFS=$'\t' read -r -a line; do
  n=$((n + 1))
  if [ "$n" -eq "$task" ]; then
    fields=("${line[@]}")
    break
  fi
done <"$tasks"
if [ "${#fields[@]}" -eq 0 ]; then
  echo "job.sh: no task $task in $tasks" >&2
  exit 1
fi
name=${fields[0]}
start=$(date +%s%N)
status=0
(cd -- "$jobs/$name" && exec "$pi0gen" "${fields[@]:1}" </dev/null >/dev/null 2>stderr.txt) || status=$?
end=$(date +%s%N)
printf '%s %s\n' "$status" "$((end - start))" >"slurm/status/$name.part" &&
  mv -f -- "slurm/status/$name.part" "slurm/status/$name"
exit "$status"
