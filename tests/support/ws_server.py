#!/usr/bin/python3
"""A WebSocket peer for the tests, on python3-websockets (Debian's 10.4).

Listens on HOST, port 0, ws or (with --cert and --key) wss, and prints the port it got as its
first line. Runs until it is killed. --mode says what it does with each connection:

  echo         sends every message back as it came (Binary as Binary, Text as Text)
  damage       echoes, but flips the last byte of the first Binary message
  text         sends the Text message "hi", then echoes
  ping         sends a Ping, then the Binary message "after ping", then echoes
  close        sends a Close (1000) and waits for the client to go
  malformed    writes a frame with a reserved opcode as raw bytes, then waits
  stall        stops reading after the upgrade
  status:N     answers the upgrade with HTTP status N (a redirect names a Location)
"""

import argparse
import asyncio
import http
import ssl
import sys

import websockets


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--mode", default="echo")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    return parser.parse_args()


async def echo(ws, damage_first=False):
    async for message in ws:
        if damage_first and isinstance(message, bytes) and message:
            message = message[:-1] + bytes([message[-1] ^ 1])
            damage_first = False
        await ws.send(message)


def handler_for(mode):
    async def handler(ws, _path=None):
        try:
            if mode == "echo":
                await echo(ws)
            elif mode == "damage":
                await echo(ws, damage_first=True)
            elif mode == "text":
                await ws.send("hi")
                await echo(ws)
            elif mode == "ping":
                await ws.ping()
                await ws.send(b"after ping")
                await echo(ws)
            elif mode == "close":
                await ws.close(1000)
            elif mode == "malformed":
                # FIN with opcode 0x3, which RFC 6455 reserves, and no payload.
                ws.transport.write(b"\x83\x00")
                await ws.wait_closed()
            elif mode == "stall":
                ws.transport.pause_reading()
                await asyncio.sleep(3600)
        except websockets.exceptions.ConnectionClosed:
            pass

    return handler


def process_request_for(mode):
    if not mode.startswith("status:"):
        return None
    status = http.HTTPStatus(int(mode.split(":", 1)[1]))

    async def process_request(_path, _headers):
        headers = [("Content-Type", "text/plain")]
        if 300 <= status.value < 400:
            headers.append(("Location", "/elsewhere"))
        return status, headers, f"{status.value} {status.phrase}\n".encode()

    return process_request


async def main():
    args = parse_args()
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    async with websockets.serve(
        handler_for(args.mode),
        args.host,
        0,
        ssl=context,
        process_request=process_request_for(args.mode),
        max_size=None,
        compression=None,
    ) as server:
        port = next(iter(server.sockets)).getsockname()[1]
        print(port, flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
