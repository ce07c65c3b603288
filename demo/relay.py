"""Byte relays between sockets, for the demo's way from the host's loopback
into the sandbox's status port."""

import socket
import threading


def pump(src, dst):
    """Copies src to dst until either side ends, then closes both ways."""
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve(listener, connect):
    """Accepts on listener forever; joins each client to connect()."""
    while True:
        client, _ = listener.accept()
        try:
            upstream = connect()
        except OSError:
            client.close()
            continue
        for a, b in ((client, upstream), (upstream, client)):
            threading.Thread(target=pump, args=(a, b), daemon=True).start()
