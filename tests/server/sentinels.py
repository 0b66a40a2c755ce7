"""TLS listeners that a client trusting the test CA must never send a byte
of a request to: an impostor with a CA of the test CA's very name, a server
of another CA, an expired certificate, and a certificate for another host
(see pki.SentinelIdentity). Each records its completed handshakes and every
application byte that arrives after them (server.stats["sentinels"]), and
answers anything with a small 200 so that a client that did send finishes
its request visibly.
"""

import asyncio
import logging

_ANSWER = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"


def empty_stats(kinds):
    return {k: {"handshakes": 0, "bytes": 0, "first_line": ""} for k in kinds}


async def start(server, identities, listen):
    """Starts one listener per identity; returns (servers, {kind: url})."""
    servers, urls = [], {}
    for kind, identity in identities.items():
        sock = listen(0)

        async def handle(reader, writer, kind=kind):
            record = server.stats["sentinels"][kind]
            record["handshakes"] += 1
            answered = False
            try:
                while True:
                    data = await asyncio.wait_for(reader.read(65536), 30)
                    if not data:
                        break
                    record["bytes"] += len(data)
                    if not record["first_line"]:
                        record["first_line"] = data.split(b"\r\n", 1)[0][:200].decode("latin-1")
                    logging.info("sentinel %s received %d bytes", kind, len(data))
                    if not answered:
                        answered = True
                        writer.write(_ANSWER)
                        await writer.drain()
            except (asyncio.TimeoutError, ConnectionError, OSError):
                pass
            finally:
                writer.close()

        servers.append(await asyncio.start_server(handle, sock=sock, ssl=identity.ssl_context(),
                                                  ssl_handshake_timeout=15))
        urls[kind] = "https://127.0.0.1:%d" % sock.getsockname()[1]
    return servers, urls
