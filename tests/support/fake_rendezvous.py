#!/usr/bin/python3
"""A rendezvous server for the probe tests, on python3-protobuf.

Listens on HOST at a port P and, unless --no-second, at P-1 too (the NAT probe's second
server); prints "listening P" as its first line and runs until it is killed. Frames are cut
by the length-prefix codec and parsed with the classes protoc makes of --proto (never the
code under test). For every connection it prints

  accept LOCAL PEER_PORT      the port it was reached on, the peer's source port
  frame LOCAL HEX             the bytes of each frame as received, header included
  request LOCAL SERIAL        the serial of a NatProbeRequest
  closed LOCAL                the peer closed (or reset) the connection

and answers the first frame with the steps of --main (at P) or --second (at P-1), joined by
"+":

  reply       a NatProbeResponse with the peer's source port
  reply=N     a NatProbeResponse with port N
  discard     a DiscardedNotice
  silent      nothing (the default)

--main-update and --second-update ("SERIAL:a.example,b.example", or "SERIAL:" for an empty
list) add a server list update to the replies at that port. After its steps the server keeps
the connection until the peer closes it.
"""

import argparse
import os
import socket
import subprocess
import sys
import threading


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument("--proto", required=True)
    parser.add_argument("--work", required=True, help="receives protoc's output")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--no-second", action="store_true")
    parser.add_argument("--main", default="reply")
    parser.add_argument("--second", default="reply")
    parser.add_argument("--main-update")
    parser.add_argument("--second-update")
    return parser.parse_args()


def load_messages(proto, out):
    directory, name = os.path.split(os.path.abspath(proto))
    subprocess.run(["/usr/bin/protoc", "--proto_path=" + directory, "--python_out=" + out,
                    os.path.join(directory, name)], check=True)
    sys.path.insert(0, out)
    import rendezvous_oracle_pb2
    return rendezvous_oracle_pb2


LOCK = threading.Lock()


def say(line):
    with LOCK:
        print(line, flush=True)


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        try:
            chunk = conn.recv(n - len(data))
        except OSError:  # a peer that closes with replies unread resets the connection
            return None
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(conn):
    first = read_exact(conn, 1)
    if first is None:
        return None, None
    rest = read_exact(conn, first[0] & 3)
    if rest is None:
        return None, None
    header = first + rest
    length = int.from_bytes(header, "little") >> 2
    payload = read_exact(conn, length)
    if payload is None:
        return None, None
    return header, payload


def frame(payload):
    n = len(payload)
    for size, limit in ((1, 0x3F), (2, 0x3FFF), (3, 0x3FFFFF), (4, 0x3FFFFFFF)):
        if n <= limit:
            return ((n << 2) | (size - 1)).to_bytes(size, "little") + payload
    raise ValueError("frame too long")


def bind(host, port):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind((host, port))
    except OSError:
        s.close()
        return None
    return s


def bind_pair(host, port, second):
    """The main socket and, when second, the one a port below it; both free at once."""
    for _ in range(100):
        main = bind(host, port)
        if main is None:
            return None, None
        p = main.getsockname()[1]
        below = bind(host, p - 1) if p > 1 else None
        if below is not None or not second:
            if below is not None and not second:
                below.close()
                below = None
            return main, below
        main.close()
        if port:
            return None, None
    return None, None


def serve(pb, conn, local, steps, update):
    peer_port = conn.getpeername()[1]
    say("accept %d %d" % (local, peer_port))
    header, payload = read_frame(conn)
    answered = False
    while header is not None:
        say("frame %d %s" % (local, (header + payload).hex()))
        packet = pb.RendezvousPacket()
        try:
            packet.ParseFromString(payload)
            if packet.WhichOneof("body") == "m20":
                say("request %d %d" % (local, packet.m20.serial))
        except Exception as e:  # a frame the fake cannot read is reported, not fatal
            say("bad %d %s" % (local, e))
        if not answered:
            answered = True
            for step in steps:
                reply = pb.RendezvousPacket()
                if step == "discard":
                    reply.m25.payload.append(b"gone")
                elif step.startswith("reply"):
                    reply.m21.port = int(step.split("=", 1)[1]) if "=" in step else peer_port
                    if update is not None:
                        serial, servers = update.split(":", 1)
                        reply.m21.server_update.serial = int(serial)
                        reply.m21.server_update.servers.extend(
                            [s for s in servers.split(",") if s])
                        reply.m21.server_update.SetInParent()
                elif step == "silent":
                    continue
                else:
                    raise ValueError(step)
                conn.sendall(frame(reply.SerializeToString()))
        header, payload = read_frame(conn)
    say("closed %d" % local)
    conn.close()


def accept_loop(pb, listener, steps, update):
    local = listener.getsockname()[1]
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(pb, conn, local, steps, update),
                         daemon=True).start()


def main():
    args = parse_args()
    pb = load_messages(args.proto, args.work)
    main_socket, second_socket = bind_pair(args.host, args.port, not args.no_second)
    if main_socket is None:
        print("no free port pair", file=sys.stderr, flush=True)
        sys.exit(1)
    plans = [(main_socket, args.main, args.main_update)]
    if second_socket is not None:
        plans.append((second_socket, args.second, args.second_update))
    for listener, steps, update in plans:
        listener.listen(16)
    for listener, steps, update in plans:
        threading.Thread(target=accept_loop,
                         args=(pb, listener, [s for s in steps.split("+") if s], update),
                         daemon=True).start()
    say("listening %d" % main_socket.getsockname()[1])
    threading.Event().wait()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
