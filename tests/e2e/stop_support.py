"""The lines of a stop that waits and of a forced stop."""

from harness import error


def forcing(name, pid):
    """The forced stop names each child it kills."""
    return error(b'Forcing the stop: SIGKILL to "%s" (pid %d)\n' % (name.encode(), pid))


def still_waiting(*children):
    """The line a stop that has waited a few seconds gives: (name, pid) or
    (name, pid, held) for each child still running, held for a database
    whose SIGTERM waits until it can take it."""
    parts = []
    for child in children:
        name, pid = child[0], child[1]
        held = len(child) > 2 and child[2]
        parts.append(b'"%s" (pid %d%s)' % (name.encode(), pid,
                                            b", still starting: its SIGTERM waits until it can take it" if held
                                            else b""))
    return error(b"The stop is still waiting for " + b", ".join(parts) + b". Press Ctrl-C again to force it.\n")
