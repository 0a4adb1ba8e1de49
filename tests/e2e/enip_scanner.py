"""A small EtherNet/IP scanner for the tests and the benchmark: a TCP session
for explicit messages and Forward_Open/Forward_Close, and a UDP socket for
class 1 I/O. Built from the wire formats, not from the daemon's code."""

import socket
import struct

ENCAP = struct.Struct("<HHII8sI")


class EnipError(Exception):
    pass


def cip_request(service, cls, instance, attribute=None, data=b""):
    path = bytes([0x20, cls]) + (bytes([0x24, instance]) if instance < 256
                                 else bytes([0x25, 0]) + struct.pack("<H", instance))
    if attribute is not None:
        path += bytes([0x30, attribute])
    return bytes([service, len(path) // 2]) + path + data


class Scanner:
    def __init__(self, host, port, io_port, local="127.0.0.1", timeout=5.0):
        self.host = host
        self.io_port = io_port
        self.tcp = socket.create_connection((host, port), timeout=timeout, source_address=(local, 0))
        self.io = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.io.bind((local, 0))
        self.io.settimeout(timeout)
        self.session = 0
        self.serial = 0x100
        self.ot_seq = 0
        self.ot_count = 0

    def close(self):
        self.tcp.close()
        self.io.close()

    def _recv_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.tcp.recv(n - len(data))
            if not chunk:
                raise EnipError("connection closed")
            data += chunk
        return data

    def command(self, command, data=b""):
        """Sends one message; answers (status, data) of the reply."""
        self.tcp.sendall(ENCAP.pack(command, len(data), self.session, 0, b"scanner!", 0) + data)
        cmd, length, _session, status, _ctx, _opt = ENCAP.unpack(self._recv_exact(24))
        if cmd != command:
            raise EnipError("answer to command 0x%x for 0x%x" % (cmd, command))
        return status, self._recv_exact(length)

    def register(self):
        self.tcp.sendall(ENCAP.pack(0x65, 4, 0, 0, b"scanner!", 0) + b"\x01\x00\x00\x00")
        _cmd, length, session, status, _ctx, _opt = ENCAP.unpack(self._recv_exact(24))
        self._recv_exact(length)
        if status != 0:
            raise EnipError("RegisterSession status 0x%x" % status)
        self.session = session

    def request(self, message, to_port=None):
        """A message router request over SendRRData; answers (general status,
        extended statuses, data)."""
        items = [(0, b""), (0xB2, message)]
        if to_port is not None:
            items.append((0x8001, struct.pack(">HH4s8s", 2, to_port, b"\0" * 4, b"\0" * 8)))
        data = struct.pack("<IHH", 0, 0, len(items)) + b"".join(
            struct.pack("<HH", t, len(d)) + d for t, d in items)
        status, answer = self.command(0x6F, data)
        if status != 0:
            raise EnipError("SendRRData status 0x%x" % status)
        reply = answer[16:]  # handle, timeout, count, null item, data item header
        general, ext_words = reply[2], reply[3]
        extended = list(struct.unpack("<%dH" % ext_words, reply[4:4 + 2 * ext_words]))
        return general, extended, reply[4 + 2 * ext_words:]

    def forward_open(self, consumed, produced, ot_size, to_size, rpi_us, multiplier=0, config=1):
        """Opens a class 1 connection whose T->O data comes to this scanner's I/O
        socket; answers (general, extended, o_t_id, t_o_id)."""
        self.serial += 1
        self.to_id = 0x5000 + self.serial
        path = bytes([0x20, 0x04]) + (bytes([0x24, config]) if config else b"") + \
            bytes([0x2C, consumed, 0x2C, produced])
        params = lambda size: (2 << 13) | (2 << 10) | size  # noqa: E731 point to point, scheduled
        body = struct.pack("<BBIIHHIB3xIHIHBB", 0x0A, 0x0E, 0, self.to_id, self.serial, 0x1234, 0xCAFE,
                           multiplier, rpi_us, params(ot_size), rpi_us, params(to_size), 0x01,
                           len(path) // 2) + path
        message = bytes([0x54, 2, 0x20, 0x06, 0x24, 0x01]) + body
        general, extended, data = self.request(message, to_port=self.io.getsockname()[1])
        self.ot_id = struct.unpack_from("<I", data)[0] if general == 0 else None
        self.ot_seq = 0
        self.ot_count = 0
        return general, extended, self.ot_id, self.to_id

    def forward_close(self):
        body = struct.pack("<BBHHIBB", 0x0A, 0x0E, self.serial, 0x1234, 0xCAFE, 2, 0) + bytes([0x20, 2, 0x24, 1])
        return self.request(bytes([0x4E, 2, 0x20, 0x06, 0x24, 0x01]) + body)[:2]

    def send_io(self, data, run=True, new_count=True, conn_id=None):
        """One O->T packet with the run/idle header."""
        self.ot_seq = (self.ot_seq + 1) & 0xFFFFFFFF
        if new_count:
            self.ot_count = (self.ot_count + 1) & 0xFFFF
        payload = struct.pack("<HI", self.ot_count, 1 if run else 0) + data
        packet = struct.pack("<HHHIIHH", 2, 0x8002, 8, self.ot_id if conn_id is None else conn_id, self.ot_seq,
                             0xB1, len(payload)) + payload
        self.io.sendto(packet, (self.host, self.io_port))

    def receive_io(self):
        """The next T->O packet: (connection id, sequence, count, data)."""
        packet, _ = self.io.recvfrom(2048)
        count, item, _size, conn, seq, data_item = struct.unpack_from("<HHHIIH", packet)
        if count != 2 or item != 0x8002 or data_item != 0xB1:
            raise EnipError("not a class 1 packet: %r" % packet[:20])
        body = packet[18:18 + struct.unpack_from("<H", packet, 16)[0]]
        return conn, seq, struct.unpack_from("<H", body)[0], body[2:]
