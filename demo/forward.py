#!/usr/bin/env python3
"""Host side of the demo: listens on 127.0.0.1:PORT and relays every
connection to the Unix socket that the sandbox's relay serves.

    forward.py SOCKET [PORT]
"""

import socket
import sys

import relay


def main():
    path = sys.argv[1]
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 7615
    listener = socket.create_server(("127.0.0.1", port))

    def connect():
        upstream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        upstream.connect(path)
        return upstream

    relay.serve(listener, connect)


if __name__ == "__main__":
    main()
