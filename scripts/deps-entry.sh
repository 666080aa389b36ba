#!/usr/bin/env bash
# Prints the folder that library NAME's entry in the dependency cache has for
# the present recipe (scripts/deps-cache.sh), whether or not it is built yet;
# with --inputs, the files its key is computed from instead (absolute paths,
# scripts/deps-versions.sh among them). Builds and installs nothing: CMake
# runs it to find libssh2.
#
# usage: scripts/deps-entry.sh [--inputs] NAME
set -euo pipefail
inputs=no
if [ "${1:-}" = --inputs ]; then inputs=yes; shift; fi
name=${1:?usage: deps-entry.sh [--inputs] NAME}
. "$(dirname "$0")/deps-cache.sh"
if [ "$inputs" = yes ]; then
  files=$(dep_inputs "$name")
  for file in $files scripts/deps-versions.sh; do echo "$deps_root/$file"; done
else
  dep_entry "$name"
fi
