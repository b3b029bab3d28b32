#!/usr/bin/env python3
"""Chats against a misbehaving model service, each figure against a reference
measured in the same run. Loopback only: the model is a fake started here.

  drip   GET /api/health and GET /api/agent/sessions (a database read on the
         blocking pool), one request at a time, while CHATS chats stream from a
         model that sends one piece every 500 ms for ever; against the same
         requests with no chat running. Also counts the chats admitted and
         refused.
  flood  ROUNDS rounds of PARALLEL chats at once, each asking its model for
         CALLS tool calls in one whole reply, then an answer: the program's
         resident size after each round, against the same rounds in a program
         started with MALLOC_ARENA_MAX=2 (glibc's arenas held to two).

Usage: bench/chat_flood_compare.py [drip|flood|all] [halvane-bin]
  CHATS (300), REQUESTS (200), ROUNDS (12), PARALLEL (8), CALLS (1000)
"""

import http.client
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MODE = sys.argv[1] if len(sys.argv) > 1 else "all"
BIN = sys.argv[2] if len(sys.argv) > 2 else os.path.join(
    os.path.dirname(__file__), "..", "build-rel", "bin", "halvane-bin")
CHATS = int(os.environ.get("CHATS", "300"))
REQUESTS = int(os.environ.get("REQUESTS", "200"))
ROUNDS = int(os.environ.get("ROUNDS", "12"))
PARALLEL = int(os.environ.get("PARALLEL", "8"))
CALLS = int(os.environ.get("CALLS", "1000"))


class FakeModel(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    mode = "drip"

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        if FakeModel.mode == "drip":
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            piece = b'data: {"choices":[{"delta":{"content":"x"}}]}\n\n'
            try:
                while True:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                    self.wfile.flush()
                    time.sleep(0.5)
            except OSError:
                return
        answered = any(m.get("role") == "tool" for m in body.get("messages", []))
        if answered:
            message = {"role": "assistant", "content": "done"}
        else:
            message = {"role": "assistant", "content": None, "tool_calls": [
                {"id": f"c{i}", "type": "function",
                 "function": {"name": "quarn_reference", "arguments": "{}"}}
                for i in range(CALLS)]}
        out = json.dumps({"choices": [{"message": message, "finish_reason": "stop"}]}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, model_port, env_extra=None):
        self.work = tempfile.TemporaryDirectory(prefix="halvane-flood-")
        self.port = free_port()
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               "QUARN_DATA_ROOT": os.path.join(self.work.name, "root"),
               "TMPDIR": self.work.name,
               "QUARN_UPDATE_URL": "http://127.0.0.1:9/latest.json",
               "QUARN_OFFICIAL_PLUGINS_URL": "http://127.0.0.1:9/index.json"}
        env.update(env_extra or {})
        self.log = open(os.path.join(self.work.name, "err.log"), "w")
        self.proc = subprocess.Popen(
            [BIN, "--data-dir", os.path.join(self.work.name, "data"),
             "--listen", f"127.0.0.1:{self.port}"], env=env, stderr=self.log,
            stdout=subprocess.DEVNULL)
        for _ in range(200):
            try:
                if self.get("/api/health")[0] == 200:
                    break
            except OSError:
                time.sleep(0.1)
        settings = {"base_url": f"http://127.0.0.1:{model_port}/v1", "model_id": "m",
                    "key": "k", "timeout_ms": 60000, "supports_tools": True}
        status, text = self.request("PUT", "/api/agent/model", json.dumps(settings))
        assert status == 200, text

    def request(self, method, path, body=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        headers = {"Content-Type": "application/json"} if body is not None else {}
        c.request(method, path, body=body, headers=headers)
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, data.decode("utf-8", "replace")

    def get(self, path):
        return self.request("GET", path)

    def rss_mib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        return 0.0

    def threads(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/task"))

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.log.close()
        self.work.cleanup()


def latencies(server, path):
    c = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    out = []
    for _ in range(REQUESTS):
        t = time.perf_counter()
        c.request("GET", path)
        r = c.getresponse()
        r.read()
        out.append((time.perf_counter() - t) * 1000)
        assert r.status == 200, (path, r.status)
    c.close()
    out.sort()
    return out


def summary(ms):
    return (f"p50 {statistics.median(ms):7.2f} ms  p99 {ms[int(len(ms) * 0.99) - 1]:7.2f} ms"
            f"  max {ms[-1]:7.2f} ms")


def open_chat(server, i, results):
    s = socket.create_connection(("127.0.0.1", server.port))
    body = json.dumps({"message": f"第 {i} 问"}).encode()
    s.sendall(b"POST /api/agent/chat HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
              b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
              % (server.port, len(body), body))
    s.settimeout(30)
    got = b""
    while b'"type":"delta"' not in got and "上限".encode() not in got:
        piece = s.recv(65536)
        if not piece:
            break
        got += piece
    results[i] = "admitted" if b'"type":"delta"' in got else (
        "refused" if "上限".encode() in got else "other")
    return s


def drip(model_port):
    FakeModel.mode = "drip"
    server = Server(model_port)
    try:
        ref = {p: latencies(server, p) for p in ("/api/health", "/api/agent/sessions")}
        results = {}
        socks = [open_chat(server, i, results) for i in range(CHATS)]
        time.sleep(2)
        under = {p: latencies(server, p) for p in ("/api/health", "/api/agent/sessions")}
        counts = {k: list(results.values()).count(k) for k in ("admitted", "refused", "other")}
        print(f"drip: {CHATS} chats, {counts}, server threads {server.threads()}")
        for p in ref:
            print(f"  {p:22s} alone      {summary(ref[p])}")
            print(f"  {p:22s} under drip {summary(under[p])}"
                  f"  ratio p99 {under[p][int(len(ref[p]) * 0.99) - 1] / ref[p][int(len(ref[p]) * 0.99) - 1]:.2f}")
        for s in socks:
            s.close()
    finally:
        server.stop()


def flood_once(env_extra, model_port):
    FakeModel.mode = "calls"
    server = Server(model_port, env_extra)
    sizes = [server.rss_mib()]
    try:
        for _ in range(ROUNDS):
            threads = [threading.Thread(target=server.request, args=(
                "POST", "/api/agent/chat", json.dumps({"message": "查"}))) for _ in range(PARALLEL)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            sizes.append(server.rss_mib())
        return sizes, server.threads()
    finally:
        server.stop()


def flood(model_port):
    plain, plain_threads = flood_once({}, model_port)
    held, held_threads = flood_once({"MALLOC_ARENA_MAX": "2"}, model_port)
    print(f"flood: {ROUNDS} rounds of {PARALLEL} chats x {CALLS} tool calls; RSS MiB per round")
    print(f"  program          {' '.join(f'{v:.0f}' for v in plain)}  (threads {plain_threads})")
    print(f"  MALLOC_ARENA_MAX=2 {' '.join(f'{v:.0f}' for v in held)}  (threads {held_threads})")
    print(f"  ratio of the last round {plain[-1] / held[-1]:.2f}; growth over the last half"
          f" {plain[-1] - plain[len(plain) // 2]:.0f} MiB against {held[-1] - held[len(held) // 2]:.0f} MiB")


def main():
    model = ThreadingHTTPServer(("127.0.0.1", 0), FakeModel)
    model.daemon_threads = True
    threading.Thread(target=model.serve_forever, daemon=True).start()
    port = model.server_address[1]
    if MODE in ("drip", "all"):
        drip(port)
    if MODE in ("flood", "all"):
        flood(port)
    model.shutdown()


if __name__ == "__main__":
    main()
