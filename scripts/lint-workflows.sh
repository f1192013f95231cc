#!/usr/bin/env bash
# Checks the GitHub workflows in .github/workflows against GitHub's schema
# for workflow files with action-validator, installed from npm into a folder
# of this checkout (build-tools/npm, ignored by git) on first use.
#
#   scripts/lint-workflows.sh [WORKFLOW.yml...]   (default: every workflow)
set -euo pipefail
cd "$(dirname "$0")/.."

version=0.6.0
prefix=$PWD/build-tools/npm
validator=$prefix/node_modules/.bin/action-validator

command -v npm >/dev/null || bash scripts/ensure-packages.sh npm
installed=$(node -p "require('$prefix/node_modules/@action-validator/cli/package.json').version" 2>/dev/null || true)
if [ ! -x "$validator" ] || [ "$installed" != "$version" ]; then
  mkdir -p "$prefix"
  npm install --prefix "$prefix" --no-save --no-audit --no-fund --loglevel=error \
    "@action-validator/cli@$version" >/dev/null
fi

files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  shopt -s nullglob
  files=(.github/workflows/*.yml .github/workflows/*.yaml)
fi
if [ ${#files[@]} -eq 0 ]; then
  echo "lint-workflows: no workflow files" >&2
  exit 1
fi
status=0
for f in "${files[@]}"; do
  if "$validator" "$f"; then
    echo "lint-workflows: $f is valid"
  else
    echo "lint-workflows: $f has errors" >&2
    status=1
  fi
done
exit $status
