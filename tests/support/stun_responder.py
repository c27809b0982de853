#!/usr/bin/env python3
"""A scripted STUN server on UDP for the faults coturn does not produce.

Prints "listening on [HOST]:PORT" once bound, then one line per request received:
"request <transaction id hex> cookie=<hex> software=<text>". Modes:
  mapped   MAPPED-ADDRESS of the source only
  ipv4     XOR-MAPPED-ADDRESS 203.0.113.7:4242
  silent   never answers
  foreign  first an answer with another transaction id and one without the cookie (both
           mapping [2001:db8::bad]:1), then the right XOR-MAPPED-ADDRESS answer
  error    a Binding error response 400 "Bad Request"
--delay-ms delays each answer; --ignore N leaves the first N requests unanswered.
"""
import argparse
import os
import socket
import struct
import sys
import threading

COOKIE = 0x2112A442
BOGUS = ("2001:db8::bad", 1)


def attribute(kind, value):
    return struct.pack("!HH", kind, len(value)) + value + b"\0" * (-len(value) % 4)


def message(kind, tid, attributes, cookie=COOKIE):
    body = b"".join(attributes)
    return struct.pack("!HHI", kind, len(body), cookie) + tid + body


def address_value(host, port, xor_tid=None):
    if ":" in host:
        family, raw = 2, socket.inet_pton(socket.AF_INET6, host)
    else:
        family, raw = 1, socket.inet_pton(socket.AF_INET, host)
    if xor_tid is not None:
        mask = struct.pack("!I", COOKIE) + xor_tid
        raw = bytes(a ^ b for a, b in zip(raw, mask))
        port ^= COOKIE >> 16
    return struct.pack("!BBH", 0, family, port) + raw


def answers(mode, tid, source):
    host, port = source[0], source[1]
    if mode == "mapped":
        return [message(0x0101, tid, [attribute(0x0001, address_value(host, port))])]
    if mode == "ipv4":
        return [message(0x0101, tid, [attribute(0x0020, address_value("203.0.113.7", 4242, tid))])]
    if mode == "error":
        return [message(0x0111, tid, [attribute(0x0009, b"\0\0\x04\0Bad Request")])]
    if mode == "foreign":
        other = bytes(b ^ 0xFF for b in tid)
        bogus = attribute(0x0001, address_value(*BOGUS))
        return [
            message(0x0101, other, [bogus]),
            message(0x0101, tid, [bogus], cookie=0),
            message(0x0101, tid, [attribute(0x0020, address_value(host, port, tid))]),
        ]
    return []


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", required=True,
                        choices=["mapped", "ipv4", "silent", "foreign", "error"])
    parser.add_argument("--host", default="::1")
    parser.add_argument("--delay-ms", type=int, default=0)
    parser.add_argument("--ignore", type=int, default=0)
    args = parser.parse_args()

    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_DGRAM)
    sock.bind((args.host, 0))
    port = sock.getsockname()[1]
    shown = "[%s]" % args.host if family == socket.AF_INET6 else args.host
    print("listening on %s:%d" % (shown, port), flush=True)

    seen = 0
    while True:
        data, source = sock.recvfrom(65536)
        if len(data) < 20:
            continue
        kind, length, cookie = struct.unpack("!HHI", data[:8])
        tid = data[8:20]
        software = ""
        at = 20
        while at + 4 <= len(data):
            akind, alen = struct.unpack("!HH", data[at:at + 4])
            if akind == 0x8022:
                software = data[at + 4:at + 4 + alen].decode("utf-8", "replace")
            at += 4 + alen + (-alen % 4)
        print("request %s cookie=%08x software=%s" % (tid.hex(), cookie, software), flush=True)
        seen += 1
        if kind != 0x0001 or seen <= args.ignore:
            continue
        replies = answers(args.mode, tid, source)

        def send(replies=replies, source=source):
            for reply in replies:
                sock.sendto(reply, source)

        if args.delay_ms:
            threading.Timer(args.delay_ms / 1000.0, send).start()
        else:
            send()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
