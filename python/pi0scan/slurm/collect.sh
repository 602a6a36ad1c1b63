#!/bin/bash
# The collecting step of a pi0scan job array, started by sbatch in the scan
# directory once every task of the array has ended:
#   collect.sh VERSION COMMAND...
# Runs the pi0scan command COMMAND (its program and the words before its
# options) as the collecting step of the scan in this directory; VERSION is
# what pi0gen --version answered for the tasks. Exit status 0 when every job
# of the scan is done.
set -u
version=$1
shift
exec "$@" --collect-step "$version" .
