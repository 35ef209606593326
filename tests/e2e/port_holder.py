"""Holds TCP ports busy (listening on every IPv4 address) until it is killed.

Usage: port_holder.py READY_FILE PORT...; READY_FILE receives the holder's pid
once every port listens.
"""

import os
import socket
import sys
import time


def main():
    ready, ports = sys.argv[1], [int(p) for p in sys.argv[2:]]
    held = []
    for port in ports:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("0.0.0.0", port))
        s.listen(1)
        held.append(s)
    with open(ready + ".tmp", "w") as f:
        f.write("%d\n" % os.getpid())
    os.rename(ready + ".tmp", ready)
    # Bounded, so that a holder whose test died does not live on.
    time.sleep(600)


main()
