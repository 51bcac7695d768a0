"""A WebSocket echo endpoint (RFC 6455) on top of http.server.

The handshake answer is computed here; the caller sends it. After the
handshake, `echo` reads client frames from the connection and sends every
complete text or binary message back, answers ping with pong and ends with a
close handshake. Protocol errors end the connection with the status code the
RFC assigns to them.
"""

import base64
import binascii
import hashlib
import struct

ACCEPT_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

# Large enough for any test message, small enough that one client cannot make
# the coordinator hold an unbounded amount of memory.
MAX_MESSAGE_BYTES = 16 * 1024 * 1024

OP_CONTINUATION, OP_TEXT, OP_BINARY = 0x0, 0x1, 0x2
OP_CLOSE, OP_PING, OP_PONG = 0x8, 0x9, 0xA

CLOSE_NORMAL = 1000
CLOSE_PROTOCOL_ERROR = 1002
CLOSE_INVALID_DATA = 1007
CLOSE_TOO_BIG = 1009


class HandshakeError(Exception):
    """The upgrade request is not a valid WebSocket opening handshake."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


def _header_tokens(headers, name):
    return {t.strip().lower() for v in headers.get_all(name, []) for t in v.split(",")}


def accept_key(headers):
    """Returns the Sec-WebSocket-Accept value for a valid upgrade request, else raises HandshakeError."""
    if "websocket" not in _header_tokens(headers, "Upgrade"):
        raise HandshakeError(400, "missing Upgrade: websocket")
    if "upgrade" not in _header_tokens(headers, "Connection"):
        raise HandshakeError(400, "missing Connection: Upgrade")
    if headers.get("Sec-WebSocket-Version", "").strip() != "13":
        raise HandshakeError(426, "unsupported WebSocket version; use 13")
    key = headers.get("Sec-WebSocket-Key", "").strip()
    try:
        valid = len(base64.b64decode(key, validate=True)) == 16
    except (binascii.Error, ValueError):
        valid = False
    if not valid:
        raise HandshakeError(400, "Sec-WebSocket-Key must be 16 bytes in base64")
    return base64.b64encode(hashlib.sha1(key.encode("ascii") + ACCEPT_GUID).digest()).decode("ascii")


class ProtocolError(Exception):
    def __init__(self, code, reason):
        super().__init__(reason)
        self.code = code


def _read_exact(rfile, count):
    data = rfile.read(count)
    if data is None or len(data) < count:
        raise EOFError
    return data


def _unmask(payload, key):
    n = len(payload)
    stream = (key * (n // 4 + 1))[:n]
    return (int.from_bytes(payload, "big") ^ int.from_bytes(stream, "big")).to_bytes(n, "big")


def read_frame(rfile):
    """Reads one client frame: (fin, opcode, payload). Raises ProtocolError or EOFError."""
    first, second = _read_exact(rfile, 2)
    fin, rsv, opcode = bool(first & 0x80), first & 0x70, first & 0x0F
    masked, length = bool(second & 0x80), second & 0x7F
    if rsv:
        raise ProtocolError(CLOSE_PROTOCOL_ERROR, "reserved bits set")
    if opcode not in (OP_CONTINUATION, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG):
        raise ProtocolError(CLOSE_PROTOCOL_ERROR, "unknown opcode")
    if opcode >= OP_CLOSE and (not fin or length > 125):
        raise ProtocolError(CLOSE_PROTOCOL_ERROR, "fragmented or oversized control frame")
    if not masked:
        raise ProtocolError(CLOSE_PROTOCOL_ERROR, "client frames must be masked")
    if length == 126:
        (length,) = struct.unpack("!H", _read_exact(rfile, 2))
    elif length == 127:
        (length,) = struct.unpack("!Q", _read_exact(rfile, 8))
        if length >> 63:
            raise ProtocolError(CLOSE_PROTOCOL_ERROR, "invalid frame length")
    if length > MAX_MESSAGE_BYTES:
        raise ProtocolError(CLOSE_TOO_BIG, "message too big")
    key = _read_exact(rfile, 4)
    return fin, opcode, _unmask(_read_exact(rfile, length), key)


def write_frame(wfile, opcode, payload=b""):
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", 0x80 | opcode, n)
    elif n < 1 << 16:
        head = struct.pack("!BBH", 0x80 | opcode, 126, n)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 127, n)
    wfile.write(head + payload)
    wfile.flush()


def _valid_close_code(code):
    return code in (1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011) or 3000 <= code <= 4999


def _close_reply(payload):
    """The code to answer a client's close frame with."""
    if not payload:
        return CLOSE_NORMAL
    if len(payload) == 1:
        raise ProtocolError(CLOSE_PROTOCOL_ERROR, "close payload of one byte")
    (code,) = struct.unpack("!H", payload[:2])
    if not _valid_close_code(code):
        raise ProtocolError(CLOSE_PROTOCOL_ERROR, "invalid close code")
    try:
        payload[2:].decode("utf-8")
    except UnicodeDecodeError:
        raise ProtocolError(CLOSE_INVALID_DATA, "close reason is not UTF-8") from None
    return code


def echo(rfile, wfile):
    """Echoes messages until the client closes, the connection drops or the client breaks the protocol."""
    message_opcode, parts, size = None, [], 0
    try:
        while True:
            fin, opcode, payload = read_frame(rfile)
            if opcode == OP_PING:
                write_frame(wfile, OP_PONG, payload)
                continue
            if opcode == OP_PONG:
                continue
            if opcode == OP_CLOSE:
                write_frame(wfile, OP_CLOSE, struct.pack("!H", _close_reply(payload)))
                return
            if (opcode == OP_CONTINUATION) != (message_opcode is not None):
                raise ProtocolError(CLOSE_PROTOCOL_ERROR, "unexpected continuation or interleaved message")
            if message_opcode is None:
                message_opcode = opcode
            size += len(payload)
            if size > MAX_MESSAGE_BYTES:
                raise ProtocolError(CLOSE_TOO_BIG, "message too big")
            parts.append(payload)
            if not fin:
                continue
            message = b"".join(parts)
            if message_opcode == OP_TEXT:
                try:
                    message.decode("utf-8")
                except UnicodeDecodeError:
                    raise ProtocolError(CLOSE_INVALID_DATA, "text message is not UTF-8") from None
            write_frame(wfile, message_opcode, message)
            message_opcode, parts, size = None, [], 0
    except ProtocolError as error:
        try:
            write_frame(wfile, OP_CLOSE, struct.pack("!H", error.code))
        except OSError:
            pass
    except (EOFError, OSError):
        pass  # the client went away
