#!/usr/bin/env python3
"""A small client of the image proxy protocol, for the end-to-end tests.

Usage: proxy_client.py IMGFERRY [GLOBAL-ARGS...] < steps.json

Starts `IMGFERRY GLOBAL-ARGS... experimental-image-proxy --sockfd N` with the
server end of a SOCK_SEQPACKET socketpair as descriptor N, then runs the steps
(a JSON list) and prints one JSON line per step, and finally one line with the
server's exit status and standard error.

Steps:
  {"call": METHOD, "args": [...], "pipe": HOW, "bytes": N}
      Sends a request. The strings "$pipe" and "$value" in args stand for the
      pipe id and the value of the previous reply; "$value.1.digest" for a
      member of that value (list positions and object keys). HOW says what to do with a
      pipe passed with the reply: "read" (default) reads it to its end,
      "partial" reads N bytes and closes it, "keep" keeps it open unread until
      the end. Printed: {"reply": ..., "data_len": ..., "data_sha256": ...,
      "data": ...} ("data" only when the data is short UTF-8 text).
  {"raw": TEXT}     sends TEXT as one message; prints {"reply": ...}.
  {"raw_spaces": N} sends N blanks as one message; prints {"reply": ...}.
  {"send_only": {"method": ..., "args": [...]}} sends without waiting.
  {"vanish": true}  closes the socket and every pipe at once, ends the steps.
"""

import hashlib
import json
import os
import socket
import subprocess
import sys

TIMEOUT = 30


def main():
    binary, global_args = sys.argv[1], sys.argv[2:]
    steps = json.load(sys.stdin)
    client, server = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    proc = subprocess.Popen(
        [binary, *global_args, "experimental-image-proxy", "--sockfd", str(server.fileno())],
        pass_fds=(server.fileno(),),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    server.close()
    client.settimeout(TIMEOUT)
    kept = []
    last = {}
    vanished = False

    def receive():
        msg, fds, _flags, _addr = socket.recv_fds(client, 65536, 4)
        return json.loads(msg), fds

    def substitute(value):
        if value == "$pipe":
            return last.get("pipeid", 0)
        if isinstance(value, str) and (value == "$value" or value.startswith("$value.")):
            found = last.get("value")
            for key in value.split(".")[1:]:
                found = found[int(key)] if isinstance(found, list) else found[key]
            return found
        return value

    for step in steps:
        out = {}
        if "vanish" in step:
            client.close()
            for fd in kept:
                os.close(fd)
            kept.clear()
            vanished = True
            break
        if "send_only" in step:
            client.send(json.dumps(step["send_only"]).encode())
            continue
        if "raw" in step or "raw_spaces" in step:
            data = step["raw"].encode() if "raw" in step else b" " * step["raw_spaces"]
            client.send(data)
            reply, fds = receive()
            for fd in fds:
                os.close(fd)
            out["reply"] = reply
        else:
            request = {"method": step["call"], "args": [substitute(a) for a in step.get("args", [])]}
            client.send(json.dumps(request).encode())
            reply, fds = receive()
            out["reply"] = reply
            how = step.get("pipe", "read")
            for fd in fds:
                if how == "keep":
                    kept.append(fd)
                    continue
                with os.fdopen(fd, "rb") as pipe:
                    data = pipe.read(step["bytes"]) if how == "partial" else pipe.read()
                out["data_len"] = len(data)
                out["data_sha256"] = "sha256:" + hashlib.sha256(data).hexdigest()
                if len(data) <= 65536:
                    try:
                        out["data"] = data.decode("utf-8")
                    except UnicodeDecodeError:
                        pass
        last = out["reply"]
        print(json.dumps(out), flush=True)

    if not vanished:
        client.close()
        for fd in kept:
            os.close(fd)
    try:
        _, err = proc.communicate(timeout=TIMEOUT)
        status = proc.returncode
    except subprocess.TimeoutExpired:
        proc.kill()
        _, err = proc.communicate()
        status = "timeout"
    print(json.dumps({"exit": status, "stderr": err.decode("utf-8", "replace")}), flush=True)


if __name__ == "__main__":
    main()
