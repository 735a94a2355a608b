#!/usr/bin/env bash
# Regenerates the documentation from the tool: builds norra-host (dev preset), then rewrites the
# marked examples in README.md and docs/*.md and the man page docs/norra-host.1 from real runs.
# Run it after changing anything the tool prints, review `git diff`, commit. The CTest test
# docs.drift fails while they differ. Extra arguments go to gen-docs.py (e.g. --check).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset dev >/dev/null
cmake --build --preset dev --target norra-host >/dev/null
/usr/bin/python3 scripts/gen-docs.py --tool build/dev/tools/norra-host/norra-host "$@"
