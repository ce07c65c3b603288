#!/usr/bin/env python3
"""forward.py HOST PORT: joins standard input and output, which the
emulator's user-mode network connects to one TCP connection of the guest, to
a new TCP connection to HOST:PORT, until both sides have closed.

The emulator starts it once for each connection the guest opens to a
forwarded address, so every HTTPS request of the guest reaches a service on
this machine's loopback with nothing else of the network in reach."""
import os
import selectors
import socket
import sys


def main():
  host, port = sys.argv[1], int(sys.argv[2])
  remote = socket.create_connection((host, port))
  sel = selectors.DefaultSelector()
  sel.register(0, selectors.EVENT_READ, "guest")
  sel.register(remote, selectors.EVENT_READ, "remote")
  open_sides = 2
  while open_sides:
    for key, _ in sel.select():
      if key.data == "guest":
        data = os.read(0, 65536)
        if data:
          remote.sendall(data)
          continue
        remote.shutdown(socket.SHUT_WR)
      else:
        data = remote.recv(65536)
        if data:
          view = memoryview(data)
          while view:
            view = view[os.write(1, view):]
          continue
        try:
          socket.socket(fileno=os.dup(1)).shutdown(socket.SHUT_WR)
        except OSError:
          os.close(1)
      sel.unregister(key.fileobj)
      open_sides -= 1


if __name__ == "__main__":
  main()
