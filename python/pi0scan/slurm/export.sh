#!/bin/bash
# One task of a pi0scan export, started by sbatch in the scan directory once
# the collecting step found every job of the scan done:
#   export.sh PI0HEPMC FILE PARTS
# PARTS 0: the whole sample into FILE; otherwise part SLURM_ARRAY_TASK_ID of
# PARTS (pi0hepmc --parts PARTS --part K). pi0hepmc reads the scan directory
# as "."; the exit status and the run time in nanoseconds go to
# slurm/export-status/K.
set -u
pi0hepmc=$1
file=$2
parts=$3
task=${SLURM_ARRAY_TASK_ID:?export.sh runs as a task of a job array}
if [ "$parts" -eq 0 ]; then
  set --
else
  set -- --parts "$parts" --part "$task"
fi
start=$(date +%s%N)
status=0
"$pi0hepmc" "$@" -o "$file" . </dev/null || status=$?
end=$(date +%s%N)
printf '%s %s\n' "$status" "$((end - start))" >"slurm/export-status/$task.part" &&
  mv -f -- "slurm/export-status/$task.part" "slurm/export-status/$task"
exit "$status"
