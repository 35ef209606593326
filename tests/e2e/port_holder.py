"""Makes TCP ports busy in the current network namespace until it is killed.

Usage: port_holder.py READY_FILE ITEM...; an ITEM is PORT (a listener on every
IPv4 address) or tw:PORT (no listener, only a connection in TIME_WAIT on that
port, as a web server that just stopped leaves behind). READY_FILE receives the
holder's pid, then one line per tw:PORT telling whether a bind without address
reuse fails on it (1) or not (0).
"""

import os
import socket
import sys
import time


def listen(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("0.0.0.0", port))
    s.listen(1)
    return s


def leave_time_wait(port):
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("0.0.0.0", port))
    server.listen(1)
    client = socket.create_connection(("127.0.0.1", port))
    accepted, _ = server.accept()
    server.close()
    # The server side closes first, so its end stays in TIME_WAIT on the port.
    accepted.close()
    client.recv(1)
    client.close()
    plain = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        plain.bind(("0.0.0.0", port))
        return "0"
    except OSError:
        return "1"
    finally:
        plain.close()


def main():
    ready, items = sys.argv[1], sys.argv[2:]
    held, lines = [], ["%d" % os.getpid()]
    for item in items:
        if item.startswith("tw:"):
            lines.append(leave_time_wait(int(item[3:])))
        else:
            held.append(listen(int(item)))
    with open(ready + ".tmp", "w") as f:
        f.write("\n".join(lines) + "\n")
    os.rename(ready + ".tmp", ready)
    # Bounded, so that a holder whose test died does not live on.
    time.sleep(600)


main()
