"""SSH wire encoding helpers: strings, mpints and the forwarder records."""

import base64
import binascii
import struct


class WireError(ValueError):
    pass


def string(data):
    if isinstance(data, str):
        data = data.encode()
    return struct.pack(">I", len(data)) + data


def mpint(value):
    if value == 0:
        return string(b"")
    raw = value.to_bytes((value.bit_length() + 8) // 8, "big")
    # to_bytes with one spare bit already gives the leading zero that keeps a
    # positive number positive; strip any further zero bytes.
    while len(raw) > 1 and raw[0] == 0 and raw[1] < 0x80:
        raw = raw[1:]
    return string(raw)


class Reader:
    def __init__(self, data):
        self.data = bytes(data)
        self.pos = 0

    def byte(self):
        if self.pos + 1 > len(self.data):
            raise WireError("truncated byte")
        b = self.data[self.pos]
        self.pos += 1
        return b

    def uint32(self):
        if self.pos + 4 > len(self.data):
            raise WireError("truncated uint32")
        (v,) = struct.unpack_from(">I", self.data, self.pos)
        self.pos += 4
        return v

    def string(self):
        n = self.uint32()
        if self.pos + n > len(self.data):
            raise WireError("truncated string")
        v = self.data[self.pos:self.pos + n]
        self.pos += n
        return v

    def rest(self):
        return self.data[self.pos:]


def b64_raw_encode(data):
    """Standard base64 without padding (the server's JSON byte values)."""
    return base64.b64encode(data).decode().rstrip("=")


def b64_raw_decode(text):
    """Decodes unpadded standard base64; padding or stray bytes are refused."""
    if not isinstance(text, str) or "=" in text:
        raise WireError("illegal base64 data")
    if len(text) % 4 == 1:
        raise WireError("illegal base64 data")
    try:
        return base64.b64decode(text + "=" * (-len(text) % 4), validate=True)
    except (binascii.Error, ValueError) as e:
        raise WireError("illegal base64 data") from e


def b64url_raw_decode(text):
    if "=" in text or len(text) % 4 == 1:
        raise WireError("illegal base64 data")
    try:
        return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    except (binascii.Error, ValueError) as e:
        raise WireError("illegal base64 data") from e


def b64url_raw_encode(data):
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def key_type_of_blob(blob):
    return Reader(blob).string().decode("ascii", "replace")


# Forwarder records: ReqForward (40, host, token) and RespForward (60, status, id).
REQ_FORWARD = 40
RESP_FORWARD = 60


def decode_req_forward(data):
    r = Reader(data)
    t = r.byte()
    host = r.string().decode("utf-8", "replace")
    token = r.string().decode("utf-8", "replace")
    return t, host, token


def encode_resp_forward(status, ident):
    return bytes([RESP_FORWARD, status & 0xFF]) + string(ident)
