"""SSH proxy (forwarder websocket) and SSH bastion (HTTP CONNECT) of the test server.

Tunnels only ever reach loopback: a target is either a loopback address with a
port, or the address and port of a host-store service that carries a
"connect_to" loopback address. Anything else is refused.
"""

import asyncio
import logging
import re
import time
import uuid

from aiohttp import WSMsgType, web

import scenario as scenario_mod
import sshwire

LOOPBACK = {"127.0.0.1", "localhost", "::1"}

# Forwarder answer statuses.
OK, BAD_REQUEST, PROHIBITED, UNREACHABLE, INTERNAL = 0, 1, 2, 3, 4


def join_host_port(host, port):
    if ":" in host:
        return "[%s]:%s" % (host, port)
    return "%s:%s" % (host, port)


def split_host_port(text):
    m = re.fullmatch(r"\[([^\]]+)\]:(\d+)|([^:\[\]]+):(\d+)", text)
    if not m:
        return None
    host = m.group(1) or m.group(3)
    port = int(m.group(2) or m.group(4))
    if not 0 < port < 65536:
        return None
    return host, port


def resolve_target(sc, text):
    """(host, port) on loopback to connect to for a tunnel target, or None."""
    hp = split_host_port(text)
    if hp is None:
        return None
    host, port = hp
    for h in scenario_mod.all_hosts(sc):
        for s in h.get("services", []):
            if s.get("address") == host and int(s.get("port", 22)) == port and s.get("connect_to"):
                mapped = split_host_port(s["connect_to"])
                if mapped and mapped[0] in LOOPBACK:
                    return mapped
    if host in LOOPBACK:
        return host, port
    return None


async def _open(target):
    host, port = target
    if host == "localhost":
        host = "127.0.0.1"
    return await asyncio.wait_for(asyncio.open_connection(host, port), 5)


async def forwarder(server, request):
    """The forwarder websocket: request 40, answer 60, then binary relay."""
    fault = request.get("fault") or {}
    # Pings and pongs are handled in the relay loop, so that pongs are counted.
    ws = web.WebSocketResponse(autoping=False, max_msg_size=16 * 1024 * 1024)
    await ws.prepare(request)
    record = {"time": time.time(), "target": None, "status": None, "id": None,
              "bytes_to_target": 0, "bytes_from_target": 0, "closed": False,
              "pings_sent": 0, "pongs_received": 0}
    server.stats["forwarders"].append(record)
    try:
        while True:
            msg = await ws.receive(timeout=15)
            if msg.type == WSMsgType.PING:
                await ws.pong(msg.data)
            elif msg.type != WSMsgType.PONG:
                break
    except asyncio.TimeoutError:
        await ws.close()
        return ws
    if msg.type != WSMsgType.BINARY:
        await _answer(ws, record, BAD_REQUEST, "")
        await ws.close()
        return ws
    try:
        mtype, host, token = sshwire.decode_req_forward(msg.data)
    except sshwire.WireError:
        mtype, host, token = -1, "", ""
    record["target"] = host
    if "ws_text" in fault or "ws_raw_hex" in fault or "ws_status" in fault:
        if "ws_text" in fault:
            await ws.send_str(fault["ws_text"])
        elif "ws_raw_hex" in fault:
            await ws.send_bytes(bytes.fromhex(fault["ws_raw_hex"]))
        else:
            await _answer(ws, record, int(fault["ws_status"]), fault.get("ws_id", ""))
        record["status"] = "fault"
        await ws.close()
        return ws
    if mtype != sshwire.REQ_FORWARD:
        await _answer(ws, record, BAD_REQUEST, "")
        await ws.close()
        return ws
    rec = server.access_tokens.get(token)
    if rec is None or rec["revoked"] or rec["expires"] <= time.time():
        await _answer(ws, record, PROHIBITED, "")
        await ws.close()
        return ws
    target = resolve_target(server.sc, host)
    if target is None:
        await _answer(ws, record, PROHIBITED, "")
        await ws.close()
        return ws
    try:
        reader, writer = await _open(target)
    except (OSError, asyncio.TimeoutError):
        await _answer(ws, record, UNREACHABLE, "")
        await ws.close()
        return ws
    ident = str(uuid.uuid4())
    server.forwarders[ident] = {"user": rec["user"], "target": host}
    record["user"] = rec["user"]
    await _answer(ws, record, OK, ident)
    task = asyncio.current_task()
    server.tunnels.add(task)
    try:
        await _relay_ws(ws, reader, writer, record, server.sc.get("forwarder_heartbeat"))
    finally:
        server.tunnels.discard(task)
        record["closed"] = True
        server.forwarders[ident]["closed"] = True
    return ws


async def _answer(ws, record, status, ident):
    record["status"] = status
    record["id"] = ident or None
    await ws.send_bytes(sshwire.encode_resp_forward(status, ident))


async def _relay_ws(ws, reader, writer, record, heartbeat):
    async def to_ws():
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                record["bytes_from_target"] += len(data)
                await ws.send_bytes(data)
        except (ConnectionError, RuntimeError):
            pass
        finally:
            await ws.close()

    async def pinger():
        # With "forwarder_heartbeat" (seconds) the server pings; the pongs are
        # only counted, a silent client keeps its tunnel.
        try:
            while True:
                await asyncio.sleep(float(heartbeat))
                await ws.ping(b"kovra")
                record["pings_sent"] += 1
        except (ConnectionError, RuntimeError):
            pass

    tasks = [asyncio.ensure_future(to_ws())]
    if heartbeat:
        tasks.append(asyncio.ensure_future(pinger()))
    try:
        while True:
            msg = await ws.receive()
            if msg.type == WSMsgType.BINARY:
                record["bytes_to_target"] += len(msg.data)
                writer.write(msg.data)
                await writer.drain()
            elif msg.type == WSMsgType.PING:
                await ws.pong(msg.data)
            elif msg.type == WSMsgType.PONG:
                record["pongs_received"] += 1
            elif msg.type in (WSMsgType.ERROR, WSMsgType.CLOSE, WSMsgType.CLOSING,
                              WSMsgType.CLOSED):
                break
    except (ConnectionError, RuntimeError):
        pass
    finally:
        writer.close()
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)


def _http_answer(status, reason, body=b""):
    head = "HTTP/1.1 %d %s\r\n" % (status, reason)
    if body:
        head += "Content-Type: text/plain; charset=utf-8\r\n"
    head += "Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body)
    return head.encode() + body


async def bastion_connection(server, reader, writer):
    """One bastion connection: "CONNECT host:port HTTP/1.1", then a relay."""
    record = {"time": time.time(), "target": None, "status": None, "bytes_to_target": 0,
              "bytes_from_target": 0}
    server.stats["bastion"].append(record)
    task = asyncio.current_task()
    server.tunnels.add(task)
    try:
        try:
            head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 15)
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, asyncio.TimeoutError,
                ConnectionError):
            return
        lines = head.decode("latin-1").split("\r\n")
        parts = lines[0].split(" ")
        if len(parts) != 3 or not parts[2].startswith("HTTP/1."):
            record["status"] = 400
            writer.write(_http_answer(400, "Bad Request", b"malformed request line\n"))
            return
        if parts[0] != "CONNECT":
            record["status"] = 405
            writer.write(_http_answer(405, "Method Not Allowed", b"only CONNECT is served\n"))
            return
        text = parts[1]
        record["target"] = text
        fault = server.take_fault("CONNECT", text)
        if fault is not None:
            delay = float(fault.rule.get("delay", 0))
            if delay:
                await asyncio.sleep(delay)
            if fault.rule.get("drop"):
                record["status"] = "dropped"
                return
            if "status" in fault.rule:
                status = int(fault.rule["status"])
                record["status"] = status
                writer.write(_http_answer(status, fault.rule.get("reason", "Error"),
                                          fault.rule.get("body", "").encode()))
                return
        target = resolve_target(server.sc, text)
        if target is None:
            record["status"] = 403
            writer.write(_http_answer(403, "Forbidden",
                                      ("access to %s is not permitted\n" % text).encode()))
            return
        try:
            t_reader, t_writer = await _open(target)
        except (OSError, asyncio.TimeoutError):
            record["status"] = 502
            writer.write(_http_answer(502, "Bad Gateway", ("%s is unreachable\n" % text).encode()))
            return
        record["status"] = 200
        answer = b"HTTP/1.1 200 Connection established\r\n\r\n"
        if fault is not None and fault.rule.get("coalesce"):
            # Send the target's first bytes in the same segment as the answer.
            try:
                first = await asyncio.wait_for(t_reader.read(65536), 5)
            except asyncio.TimeoutError:
                first = b""
            record["bytes_from_target"] += len(first)
            answer += first
        writer.write(answer)
        await _relay_tcp(reader, writer, t_reader, t_writer, record)
    except Exception:  # a broken peer ends only its own tunnel
        logging.debug("bastion connection failed", exc_info=True)
    finally:
        server.tunnels.discard(task)
        try:
            await writer.drain()
        except (ConnectionError, RuntimeError):
            pass
        writer.close()


async def _relay_tcp(c_reader, c_writer, t_reader, t_writer, record):
    async def copy(src, dst, key):
        try:
            while True:
                data = await src.read(65536)
                if not data:
                    break
                record[key] += len(data)
                dst.write(data)
                await dst.drain()
            if dst.can_write_eof():
                dst.write_eof()
        except (ConnectionError, RuntimeError, OSError):
            pass

    try:
        await asyncio.gather(copy(c_reader, t_writer, "bytes_to_target"),
                             copy(t_reader, c_writer, "bytes_from_target"))
    finally:
        t_writer.close()
