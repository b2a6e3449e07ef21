#!/usr/bin/env bash
# The CI workflow for the platforms these machines cannot run, checked against GitHub's workflow
# schema by action-validator (from npm, pinned, installed into the build tree on first use).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
tools=${1:-$root/build/_deps/npm}
validator=$tools/node_modules/.bin/action-validator

if [ ! -x "$validator" ]; then
    command -v npm >/dev/null || { echo "workflow-check: npm is missing (Debian package npm)" >&2; exit 1; }
    mkdir -p "$tools"
    for attempt in 1 2; do
        npm install --prefix "$tools" --no-save --no-package-lock --no-audit --no-fund --silent @action-validator/cli@0.6.0 && break
        [ "$attempt" = 2 ] && { echo "workflow-check: could not install action-validator from npm" >&2; exit 1; }
        sleep 5
    done
fi

for workflow in "$root"/.github/workflows/*.yml; do
    "$validator" "$workflow"
    echo "workflow-check: $(basename "$workflow") is a valid GitHub workflow"
done
