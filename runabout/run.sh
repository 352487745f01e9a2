#!/bin/sh
# Entry point of the agent runtime: "run.sh acp [--accept-hooks]".
# It needs Python 3 and its YAML module only; everything else is in this folder.
here=$(CDPATH= cd -- "$(dirname -- "$0")" && pwd)
PYTHONPATH="$here${PYTHONPATH:+:$PYTHONPATH}" exec python3 -u -m runabout "$@"
