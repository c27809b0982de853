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
  violate:K    writes a frame that breaks RFC 6455 as raw bytes, then holds the connection
               without reading or closing it; K is opcode (a reserved opcode), rsv (RSV1 set),
               masked (a masked server frame), utf8 (invalid UTF-8 in a Text frame), ping200
               (a Ping of 200 bytes) or huge (a header announcing 2^62 bytes)
  close-reset  sends a Close (1000), stops reading, and closes its socket 300 ms later with the
               client's answer unread, so the client's system resets the connection
  stall        stops reading after the upgrade
  status:N     answers the upgrade with HTTP status N (a redirect names a Location)
  delay:MS     answers the upgrade MS milliseconds late, then echoes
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


VIOLATIONS = {
    "opcode": b"\x83\x00",
    "rsv": b"\xc2\x00",
    "masked": b"\x82\x81\x01\x02\x03\x04\x05",
    "utf8": b"\x81\x02\xc3\x28",
    "ping200": b"\x89\x7e\x00\xc8" + bytes(200),
    "huge": b"\x82\x7f" + (2**62).to_bytes(8, "big"),
}


async def hold(ws):
    ws.transport.pause_reading()
    await asyncio.sleep(3600)


async def echo(ws, damage_first=False):
    async for message in ws:
        if damage_first and isinstance(message, bytes) and message:
            message = message[:-1] + bytes([message[-1] ^ 1])
            damage_first = False
        await ws.send(message)


def handler_for(mode):
    async def handler(ws, _path=None):
        try:
            if mode == "echo" or mode.startswith("delay:"):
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
            elif mode.startswith("violate:"):
                ws.transport.write(VIOLATIONS[mode.split(":", 1)[1]])
                await hold(ws)
            elif mode == "close-reset":
                ws.transport.write(b"\x88\x02\x03\xe8")
                ws.transport.pause_reading()
                await asyncio.sleep(0.3)
                ws.transport.abort()
            elif mode == "stall":
                ws.transport.pause_reading()
                await asyncio.sleep(3600)
        except websockets.exceptions.ConnectionClosed:
            pass

    return handler


def process_request_for(mode):
    if mode.startswith("delay:"):
        delay = int(mode.split(":", 1)[1]) / 1000

        async def late(_path, _headers):
            await asyncio.sleep(delay)
            return None

        return late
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
