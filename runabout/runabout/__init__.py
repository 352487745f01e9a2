"""runabout: an agent runtime spoken to over the Agent Client Protocol on stdin/stdout."""

import os

_HERE = os.path.dirname(os.path.abspath(__file__))


def version():
    """The release's version, from the VERSION file the release build writes beside run.sh."""
    try:
        with open(os.path.join(os.path.dirname(_HERE), "VERSION"), encoding="utf-8") as f:
            text = f.read().strip()
            return text or "dev"
    except OSError:
        return "dev"
