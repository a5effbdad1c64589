#!/usr/bin/python3
"""A small DNS responder for the broker-search tests (UDP, one address).

    dns_responder.py ADDRESS PORT CONFIG.json READY_FILE

CONFIG maps query names (without the final dot) to answers:
    {"daas": {"txt": ["https://broker"], "a": ["10.1.2.3"], "rcode": 0,
              "delay_ms": 0, "any": "full" | "refuse" | "hinfo"}}
"any": how a query of type ANY is answered: with every record ("full",
the default), refused (RCODE 5, as RFC 8482 resolvers may do) or with a
single HINFO record (RFC 8482's other way). Unknown names get NXDOMAIN.
Every query is appended to READY_FILE + ".log" as "name type".
The READY_FILE is written once the socket is bound.
"""
import json
import socket
import struct
import sys
import threading
import time

TYPE_A, TYPE_HINFO, TYPE_TXT, TYPE_ANY = 1, 13, 16, 255


def parse_question(data):
    pos = 12
    labels = []
    while data[pos] != 0:
        n = data[pos]
        labels.append(data[pos + 1:pos + 1 + n].decode("latin-1"))
        pos += 1 + n
    qtype, qclass = struct.unpack("!HH", data[pos + 1:pos + 5])
    return ".".join(labels), qtype, data[12:pos + 5]


def record(rtype, rdata):
    return struct.pack("!HHHIH", 0xC00C, rtype, 1, 60, len(rdata)) + rdata


def txt_rdata(text):
    raw = text.encode("latin-1")
    out = b""
    while True:
        out += bytes([len(raw[:255])]) + raw[:255]
        raw = raw[255:]
        if not raw:
            return out


def answer(config, data):
    qid = struct.unpack("!H", data[:2])[0]
    name, qtype, question = parse_question(data)
    entry = config.get(name.rstrip(".").lower())
    records = []
    rcode = 3
    if entry is not None:
        rcode = entry.get("rcode", 0)
        any_mode = entry.get("any", "full")
        if qtype == TYPE_ANY and any_mode == "refuse":
            rcode = 5
        elif qtype == TYPE_ANY and any_mode == "hinfo":
            records.append(record(TYPE_HINFO, b"\x07RFC8482\x00"))
        else:
            if qtype in (TYPE_TXT, TYPE_ANY):
                records += [record(TYPE_TXT, txt_rdata(t)) for t in entry.get("txt", [])]
            if qtype in (TYPE_A, TYPE_ANY):
                records += [record(TYPE_A, socket.inet_aton(a)) for a in entry.get("a", [])]
    flags = 0x8000 | 0x0100 | 0x0080 | (rcode & 0xF)
    header = struct.pack("!HHHHHH", qid, flags, 1, len(records), 0, 0)
    return name, qtype, entry, header + question + b"".join(records)


def main():
    address, port, config_path, ready = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    with open(config_path) as f:
        config = {k.lower(): v for k, v in json.load(f).items()}
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, port))
    with open(ready, "w") as f:
        f.write("ready\n")
    log_lock = threading.Lock()

    def reply(data, peer):
        name, qtype, entry, out = answer(config, data)
        with log_lock:
            with open(ready + ".log", "a") as f:
                f.write("%s %d\n" % (name, qtype))
        delay = (entry or {}).get("delay_ms", 0)
        if delay:
            time.sleep(delay / 1000.0)
        sock.sendto(out, peer)

    while True:
        data, peer = sock.recvfrom(4096)
        try:
            threading.Thread(target=reply, args=(data, peer), daemon=True).start()
        except Exception:
            pass


if __name__ == "__main__":
    main()
