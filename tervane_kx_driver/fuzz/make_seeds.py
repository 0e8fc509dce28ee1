#!/usr/bin/env python3
"""Seed inputs for the fuzz targets, made from the device simulator's captures.

    make_seeds.py SIMULATOR OUT_DIR [--small]

Writes OUT_DIR/fuzz_data_packet/, OUT_DIR/fuzz_device_info/ and
OUT_DIR/fuzz_capture/ in the input layouts the targets' sources describe. The
simulator runs once per set of device options (echo modes, correction,
variant, frame pairs, vertical unit, time forms, packet loss); its captures
are cut into packets for the first two targets and kept, cut short and
rewritten in the other capture forms, for the third. With --small only a few
seeds per target are written, those kept with the sources.
"""
import os
import struct
import subprocess
import sys
import tempfile

PACKET = 1206
PAYLOAD_AT = 42
DATA_PORT = 2368
INFO_PORT = 2369
MARKER = b"\xff\xaa\xbb\xcc"

# name: simulator options
DEVICES = {
    "single_mirror": ["--echo", "single", "--correction", "off"],
    "single_plain": ["--echo", "single", "--correction", "on"],
    "double_mirror": ["--echo", "double", "--correction", "off"],
    "double_plain_seconds": ["--echo", "double", "--correction", "on", "--time-form", "seconds"],
    "variant": ["--variant"],
    "pairs_coarse": ["--frame-pair", "--vertical-unit", "coarse"],
    "seconds_loss": ["--time-form", "seconds", "--drop-every", "3"],
    "double_variant_pairs": ["--echo", "double", "--variant", "--frame-pair",
                             "--no-invalid-data", "--frame-rate", "half", "--time-source", "ntp",
                             "--fault-code", "0180ff01"],
}
SMALL = ["single_mirror", "double_plain_seconds", "variant"]


def read_pcap(path):
    with open(path, "rb") as f:
        blob = f.read()
    header, body = blob[:24], blob[24:]
    records = []
    at = 0
    while at + 16 <= len(body):
        sec, usec, caplen, length = struct.unpack_from("<IIII", body, at)
        records.append((sec, usec, length, body[at + 16:at + 16 + caplen]))
        at += 16 + caplen
    return header, records


def dst_port(frame):
    return struct.unpack_from(">H", frame, 36)[0]


def payloads(records, port):
    return [r[3][PAYLOAD_AT:PAYLOAD_AT + PACKET] for r in records
            if len(r[3]) >= PAYLOAD_AT + PACKET and dst_port(r[3]) == port]


def has_marker(packet):
    size = 12 if packet[1205] & 0xEF == 2 else 8
    count = 99 if size == 12 else 149
    return any(packet[n * size:n * size + 4] == MARKER for n in range(count))


# ---- fuzz_data_packet: 40 header bytes, then packets -------------------------------------

def data_header(flags, scale=(0, 0x20), gate=0, pair_from=0xFF, limits=(0.3, 150.0, -60, 60),
                counters=(0, -1, 0)):
    markers, last_counter, lost = counters
    header = struct.pack("<BBBBBffhhIQQ", flags, scale[0], scale[1], gate, pair_from,
                         limits[0], limits[1], limits[2], limits[3], markers,
                         last_counter & 0xFFFFFFFFFFFFFFFF, lost)
    return header.ljust(40, b"\0")


def data_seeds(name, packets):
    seeds = {}
    marked = [i for i, p in enumerate(packets) if has_marker(p)]
    at = marked[0] if marked else 0
    window = [packets[0]] + packets[max(1, at - 3):at + 4]
    start = packets[:8]
    loss = "loss" in name
    pairs = "pairs" in name
    seconds = "seconds" in name
    flags = 8 | (1 if loss else 0) | (2 if seconds else 0) | (4 if pairs else 0)
    seeds["marker"] = data_header(flags) + b"".join(window)
    seeds["start"] = data_header(flags | 32, gate=3) + b"".join(start)
    seeds["limits"] = data_header(flags | 16 | 2, limits=(0.0, 1e6, -360, 360),
                                  pair_from=3) + b"".join(window)
    seeds["long_run"] = data_header(flags | 64 | 1, counters=(0x7FFFFFF0, 65535, 1 << 40)) + \
        b"".join(window)
    return seeds


# ---- fuzz_device_info: a settings byte, then operations ---------------------------------

def text(s):
    b = s.encode()
    return bytes([len(b)]) + b


def info_seeds(packet):
    i32 = lambda v: struct.pack("<i", v)
    again = b"\x02"
    calls = b"".join([
        b"\x03" + text("192.168.1.201"), again,
        b"\x04" + text("192.168.1.103"), again,
        b"\x05" + i32(2370), again,
        b"\x06" + i32(2371), again,
        b"\x07" + text("NTP") + text("10.0.0.1"), again,
        b"\x07" + text("ptp_l2") + text(""), again,
        b"\x08" + i32(50), b"\x09" + i32(1), b"\x0a" + b"\x01", b"\x0b" + b"\x00",
    ])
    changed = b"\x01\x03" + struct.pack("<H", 231) + b"\x40" + struct.pack("<H", 1202) + \
        b"\x01" + struct.pack("<H", 0) + b"\x00"
    return {
        "calls": b"\x03\x00" + packet + calls,
        "changed": b"\x01\x00" + packet + changed + calls,
        "refused": b"\x01\x00" + b"\x5a" * 4 + packet[4:] + calls,
    }


# ---- fuzz_capture: two option bytes, then a capture file --------------------------------

def pcap_bytes(header, records, order="<", nanoseconds=False, linktype=None,
               cut_last=0, short_record=None):
    magic, major, minor, zone, sigfigs, snaplen, link = struct.unpack("<IHHiIII", header)
    if nanoseconds:
        magic = 0xA1B23C4D
    if linktype is not None:
        link = linktype
    out = [struct.pack(order + "IHHiIII", magic, major, minor, zone, sigfigs, snaplen, link)]
    for n, (sec, usec, length, frame) in enumerate(records):
        if short_record == n:
            frame = frame[:PAYLOAD_AT + PACKET - 1]
        frac = usec * 1000 if nanoseconds else usec
        out.append(struct.pack(order + "IIII", sec, frac, len(frame), length) + frame)
    blob = b"".join(out)
    return blob[:len(blob) - cut_last] if cut_last else blob


def capture_seeds(header, records):
    info = [r for r in records if dst_port(r[3]) == INFO_PORT][:1]
    data = [r for r in records if dst_port(r[3]) == DATA_PORT][:4]
    few = info + data
    return {
        "plain": b"\x00\x08" + pcap_bytes(header, few),
        "info_once": b"\x03\x0a" + pcap_bytes(header, few),
        "any_host_fast": b"\x24\x1f" + pcap_bytes(header, few, order=">"),
        "nanoseconds_repeat": b"\x10\x14" + pcap_bytes(header, few, nanoseconds=True),
        "stopping": b"\x40\x0d" + pcap_bytes(header, few),
        "cut_short": b"\x00\x10" + pcap_bytes(header, few, cut_last=100, short_record=1),
        "raw_link": b"\x01\x06" + pcap_bytes(header, few, linktype=101),
    }


def write(out_dir, target, name, blob):
    directory = os.path.join(out_dir, target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(blob)


def main():
    args = [a for a in sys.argv[1:] if a != "--small"]
    small = "--small" in sys.argv[1:]
    if len(args) != 2:
        sys.exit(__doc__)
    simulator, out_dir = args
    devices = {k: v for k, v in DEVICES.items() if not small or k in SMALL}
    with tempfile.TemporaryDirectory() as tmp:
        for name, options in devices.items():
            path = os.path.join(tmp, name + ".pcap")
            subprocess.run([simulator, "--pcap", path, "--duration", "0.12", "--seed", "1",
                            "--quiet"] + options, check=True, stdout=subprocess.DEVNULL)
            header, records = read_pcap(path)
            packets = payloads(records, DATA_PORT)
            info = payloads(records, INFO_PORT)[0]
            for kind, blob in data_seeds(name, packets).items():
                if not small or kind in ("marker", "long_run"):
                    write(out_dir, "fuzz_data_packet", name + "_" + kind, blob)
            for kind, blob in info_seeds(info).items():
                if not small or kind == "calls":
                    write(out_dir, "fuzz_device_info", name + "_" + kind, blob)
            for kind, blob in capture_seeds(header, records).items():
                if not small or name == SMALL[0]:
                    write(out_dir, "fuzz_capture", name + "_" + kind, blob)


if __name__ == "__main__":
    main()
