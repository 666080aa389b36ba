#!/usr/bin/env python3
"""How much the delay proxy itself carries: raw TCP through it, one stream
against several, to a sink on 127.0.0.1 that reads and discards.

usage: bench/proxy_throughput.py DELAY_PROXY_BINARY DELAY_MS MIB [STREAMS...]

Each stream sends MIB MiB; the line per stream count gives the wall time and
the total MiB/s from the first byte sent to the last byte taken in by the
sink. An SSH run through the proxy is bounded by SSH's windows long before
this, as long as these numbers stay far above what the run gets.
"""
import socket
import subprocess
import sys
import threading
import time


def sink(listener, expected_total, done):
    received = [0]
    lock = threading.Lock()

    def drain(conn):
        with conn:
            while True:
                data = conn.recv(1 << 20)
                if not data:
                    break
                with lock:
                    received[0] += len(data)
                    if received[0] >= expected_total:
                        done.set()

    threads = []
    listener.settimeout(60)
    while not done.is_set() and len(threads) < 64:
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            break
        t = threading.Thread(target=drain, args=(conn,), daemon=True)
        t.start()
        threads.append(t)


def run(proxy_port, sink_port_listener, mib, streams):
    total = mib * streams << 20
    done = threading.Event()
    threading.Thread(target=sink, args=(sink_port_listener, total, done), daemon=True).start()
    block = b"\0" * (1 << 20)

    def send():
        with socket.create_connection(("127.0.0.1", proxy_port)) as s:
            for _ in range(mib):
                s.sendall(block)
            s.shutdown(socket.SHUT_WR)
            done.wait(300)

    start = time.monotonic()
    senders = [threading.Thread(target=send) for _ in range(streams)]
    for t in senders:
        t.start()
    done.wait(300)
    elapsed = time.monotonic() - start
    for t in senders:
        t.join(5)
    return elapsed


def main():
    binary, delay_ms, mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
    counts = [int(n) for n in sys.argv[4:]] or [1, 4]
    for streams in counts:
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(64)
        port = listener.getsockname()[1]
        proxy = subprocess.Popen([binary, str(port), delay_ms], stdout=subprocess.PIPE, text=True)
        try:
            proxy_port = int(proxy.stdout.readline())
            elapsed = run(proxy_port, listener, mib, streams)
            print(f"{streams} stream(s) x {mib} MiB through {delay_ms} ms each way: "
                  f"{elapsed:.2f} s, {mib * streams / elapsed:.0f} MiB/s")
        finally:
            proxy.terminate()
            proxy.wait(10)
            listener.close()


if __name__ == "__main__":
    main()
