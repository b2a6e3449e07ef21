#!/usr/bin/env bash
# The CI workflow for the platforms these machines cannot run, checked against GitHub's workflow
# schema by action-validator, which scripts/setup.sh installs from npm into the build tree: the
# check itself needs no network. Skipped (77), with the reason, where set-up could not install it.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
tools=${1:-$root/build/_deps/npm}
validator=$tools/node_modules/.bin/action-validator

if [ ! -x "$validator" ]; then
    echo "workflow-check: skipped: action-validator is not in $tools (scripts/setup.sh installs it where npm and its registry are there)"
    exit 77
fi

for workflow in "$root"/.github/workflows/*.yml; do
    "$validator" "$workflow"
    echo "workflow-check: $(basename "$workflow") is a valid GitHub workflow"
done
