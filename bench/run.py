#!/usr/bin/env python3
"""Kelvra's benchmarks, measured side by side in one run. Started by bench/run.sh, which builds
the programs and makes the pictures first.

Every figure that depends on the machine's load is measured beside its reference in the same
run (the baseline server, VLC, FFmpeg alone, memchr), so the ratios hold even on a busy
machine. Prints the table and writes it, with the machine it ran on, to bench/results.md (or
--out).
"""

import argparse
import datetime
import http.client
import json
import os
import platform
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)


def median(values):
    values = [v for v in values if v is not None and v >= 0]
    return statistics.median(values) if values else None


def fmt(value, digits=1):
    if value is None:
        return "—"
    return f"{value:.{digits}f}"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for_port(port, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def stop_process(process):
    if process is None or process.poll() is not None:
        return
    process.kill()
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        pass


class Bench:
    def __init__(self, build, kelvra, pictures):
        self.build = build
        self.bin = os.path.join(build, "bench")
        self.kelvra = kelvra
        self.pictures = pictures
        self.scratch = tempfile.mkdtemp(prefix="kelvra-bench-")
        self.children = []

    def close(self):
        for process in self.children:
            stop_process(process)
        shutil.rmtree(self.scratch, ignore_errors=True)

    def tool(self, name):
        return os.path.join(self.bin, name)

    # --- the servers -------------------------------------------------------------------------

    def start_kelvra(self, decoder="fake", size=90):
        """Kelvra with the test-double decoder ("fake") or Debian's FFmpeg ("real")."""
        root = tempfile.mkdtemp(dir=self.scratch)
        if decoder == "fake":
            os.makedirs(os.path.join(root, "tools"))
            shutil.copy(self.tool("fake_ffmpeg"), os.path.join(root, "tools", "ffmpeg"))
        env = dict(os.environ, DJI_ROOT=root, DJI_NO_BROWSER="1", KELVRA_UPDATE_URL="http://127.0.0.1:9/x",
                   KELVRA_BENCH_PICTURES=self.pictures[size])
        process = subprocess.Popen([self.kelvra], env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.children.append(process)
        line = process.stderr.readline().decode()
        match = re.search(r"http://127\.0\.0\.1:(\d+)", line)
        if not match:
            raise RuntimeError(f"kelvra did not start: {line!r}")
        return process, int(match.group(1))

    def action(self, port, body):
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        host = f"127.0.0.1:{port}"
        connection.request("POST", "/action", body=json.dumps(body),
                           headers={"Host": host, "Origin": f"http://{host}", "Content-Type": "application/json"})
        reply = connection.getresponse()
        text = reply.read().decode()
        connection.close()
        if reply.status != 200:
            raise RuntimeError(f"action {body} answered {reply.status} {text}")
        return text

    def start_source(self, size, consumer, **popen):
        source = subprocess.Popen([self.tool("fake_ffmpeg")], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                  env=dict(os.environ, KELVRA_BENCH_PICTURES=self.pictures[size]))
        self.children.append(source)
        server = subprocess.Popen(consumer, stdin=source.stdout, **popen)
        source.stdout.close()
        self.children.append(server)
        return source, server

    def start_baseline(self, size, threads=False):
        port = free_port()
        source, server = self.start_source(size, [self.tool("baseline_server"), str(port)]
                                           + (["--threads"] if threads else []))
        if not wait_for_port(port):
            raise RuntimeError("baseline server did not start")
        return (source, server), server.pid, port, "/stream"

    def start_vlc(self, size):
        port = free_port()
        home = os.path.join(self.scratch, "vlc-home")
        os.makedirs(home, exist_ok=True)
        os.chmod(self.scratch, 0o755)
        os.chmod(home, 0o777)
        # VLC refuses to run as root; then it runs as "nobody". It reads the pictures from its
        # standard input, which it keeps from the pipe it is given.
        sout = ("#standard{access=http{mime=multipart/x-mixed-replace;boundary=7b3cc56e5f51db803f790dad720ed50a},"
                f"mux=mpjpeg,dst=127.0.0.1:{port}/stream}}")
        command = ["vlc", "-I", "dummy", "--no-audio", "--demux=mjpeg", "--mjpeg-fps=25", "-", "--sout", sout]
        if os.geteuid() == 0:
            command = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] + command
        log = open(os.path.join(self.scratch, "vlc.log"), "w")
        source, server = self.start_source(size, command, env=dict(os.environ, HOME=home), stdout=log,
                                           stderr=subprocess.STDOUT)
        if not wait_for_port(port):
            raise RuntimeError("VLC did not start (see its log)")
        return (source, server), server.pid, port, "/stream"

    def stream(self, port, clients, pid, warmup, duration, path="/stream"):
        out = subprocess.run([self.tool("stream_client"), "--port", str(port), "--path", path, "--clients",
                              str(clients), "--warmup", str(warmup), "--duration", str(duration), "--pid",
                              str(pid)], capture_output=True, text=True, timeout=duration + warmup + 60)
        if out.returncode != 0:
            raise RuntimeError(f"stream_client failed: {out.stderr}")
        return json.loads(out.stdout)


# --- the measurements ----------------------------------------------------------------------------


def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as cpuinfo:
        for line in cpuinfo:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return {
        "cpu": model,
        "cores": os.cpu_count(),
        "kernel": platform.release(),
        "date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S %Z").strip(),
        "load": " / ".join(f"{x:.2f}" for x in os.getloadavg()),
    }


def cutter(bench):
    out = subprocess.run([bench.tool("cutter_bench"), "--benchmark_format=json", "--benchmark_repetitions=3",
                          "--benchmark_report_aggregates_only=true"],
                         capture_output=True, text=True, timeout=300,
                         env=dict(os.environ, KELVRA_BENCH_PICTURES=bench.pictures[90]))
    result = {}
    for entry in json.loads(out.stdout)["benchmarks"]:
        if entry.get("aggregate_name") == "median":
            result[entry["run_name"].split("/")[0]] = entry["bytes_per_second"] / 1e9
    return result


def mp4_index(bench):
    """readIndex on an hour of recording: the fragmented file, its copy, and the file spread over 9 GB."""
    out = subprocess.run([bench.tool("mp4_index_bench"), "--benchmark_format=json", "--benchmark_repetitions=3",
                          "--benchmark_report_aggregates_only=true"],
                         capture_output=True, text=True, timeout=600,
                         env=dict(os.environ, KELVRA_BENCH_RECORDINGS=os.path.join(bench.build, "recordings")))
    result = {}
    for entry in json.loads(out.stdout)["benchmarks"]:
        if entry.get("aggregate_name") == "median":
            result[entry["run_name"].split("/")[1]] = {
                key: entry[key] for key in ("real_time", "cpu_time", "reads", "read_kib", "pictures", "file_mib")}
    return result


def startup(bench, rounds=2, runs=10):
    """Exec → address line, beside a program that only writes that line, plain and with libcurl."""
    root = tempfile.mkdtemp(dir=bench.scratch)
    env = dict(os.environ, DJI_ROOT=root, DJI_NO_BROWSER="1", KELVRA_UPDATE_URL="http://127.0.0.1:9/x")
    times = {"kelvra": [], "plain": [], "curl": []}
    programs = {"kelvra": bench.kelvra, "plain": bench.tool("address_line"), "curl": bench.tool("address_line_curl")}
    for _ in range(rounds):
        for name, program in programs.items():
            out = subprocess.run([bench.tool("startup_probe"), "line", str(runs), "--", program],
                                 capture_output=True, text=True, env=env, timeout=120)
            times[name] += json.loads(out.stdout)["first_ms"]
    return times


def first_picture(bench, rounds=2, runs=5):
    kelvra_times, ffmpeg_byte, ffmpeg_picture = [], [], []
    for _ in range(rounds):
        out = subprocess.run([bench.tool("startup_probe"), "ffmpeg-demo", str(runs), shutil.which("ffmpeg")],
                             capture_output=True, text=True, timeout=120)
        alone = json.loads(out.stdout)
        ffmpeg_byte += alone["first_ms"]
        ffmpeg_picture += alone["picture_ms"]
        process, port = bench.start_kelvra(decoder="real")
        try:
            out = subprocess.run([bench.tool("first_picture"), "--port", str(port), "--runs", str(runs)],
                                 capture_output=True, text=True, timeout=300)
            kelvra_times += json.loads(out.stdout)["picture_ms"]
        finally:
            stop_process(process)
    return {"kelvra": kelvra_times, "ffmpeg_byte": ffmpeg_byte, "ffmpeg_picture": ffmpeg_picture}


def idle_memory(bench):
    process, port = bench.start_kelvra()
    try:
        time.sleep(1.5)
        rss = {}
        with open(f"/proc/{process.pid}/status") as status:
            for line in status:
                if line.startswith(("VmRSS", "VmHWM")):
                    name, value = line.split(":")
                    rss[name] = int(value.split()[0])
        return rss
    finally:
        stop_process(process)


def fan_out(bench, sizes, clients_list, servers, repeats, warmup, duration):
    """Latency and CPU per GB for each server, picture size and client count."""
    runs = []
    for size in sizes:
        for repeat in range(repeats):
            for server in servers:
                if server == "kelvra":
                    process, port = bench.start_kelvra(size=size)
                    bench.action(port, {"action": "start", "mode": "demo"})
                    owned, pid, path = (process,), process.pid, "/stream"
                    settle = 0.5
                elif server in ("baseline", "threads"):
                    owned, pid, port, path = bench.start_baseline(size, threads=server == "threads")
                    settle = 0.5
                else:
                    owned, pid, port, path = bench.start_vlc(size)
                    settle = 2.0
                try:
                    time.sleep(settle)
                    for clients in clients_list:
                        result = bench.stream(port, clients, pid, warmup, duration, path)
                        result.update(server=server, size=size, repeat=repeat)
                        runs.append(result)
                        print(f"  {server:8} {size:3} KB {clients:2} clients: median {result['median_ms']:.2f} ms, "
                              f"p99 {result['p99_ms']:.2f} ms, {result['cpu_s'] / max(result['bytes'], 1) * 1e9:.2f} "
                              f"CPU s/GB, skipped {result['skipped']}, repeated {result['repeated']}", flush=True)
                finally:
                    for process in owned:
                        stop_process(process)
    return runs


def parse_wrk(text):
    rate = re.search(r"Requests/sec:\s+([\d.]+)", text)
    p99 = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", text, re.M)
    p50 = re.search(r"^\s+50%\s+([\d.]+)(us|ms|s)\s*$", text, re.M)
    scale = {"us": 1e-3, "ms": 1.0, "s": 1e3}
    return {
        "rate": float(rate.group(1)) if rate else None,
        "p50_ms": float(p50.group(1)) * scale[p50.group(2)] if p50 else None,
        "p99_ms": float(p99.group(1)) * scale[p99.group(2)] if p99 else None,
    }


def state_load(bench, repeats, duration):
    """wrk on /state and on /icon.png while 8 streams run, and the streams' latency meanwhile."""
    rows = {"none": [], "/state": [], "/icon.png": []}
    for _ in range(repeats):
        process, port = bench.start_kelvra()
        try:
            bench.action(port, {"action": "start", "mode": "demo"})
            time.sleep(0.5)
            for target in rows:
                wrk = None
                if target != "none":
                    wrk = subprocess.Popen(["wrk", "-t1", "-c4", f"-d{int(duration) + 2}s", "--latency",
                                            f"http://127.0.0.1:{port}{target}"],
                                           stdout=subprocess.PIPE, text=True)
                streams = bench.stream(port, 8, process.pid, 1.0, duration)
                entry = {"streams": streams}
                if wrk:
                    entry["wrk"] = parse_wrk(wrk.communicate(timeout=60)[0])
                rows[target].append(entry)
                print(f"  /state load, {target:9}: streams median {streams['median_ms']:.2f} ms p99 "
                      f"{streams['p99_ms']:.2f} ms" + (f", wrk {entry['wrk']['rate']:.0f} req/s p99 "
                                                      f"{entry['wrk']['p99_ms']:.2f} ms" if wrk else ""), flush=True)
        finally:
            stop_process(process)
    return rows


def browser(bench):
    script = os.path.join(HERE, "browser", "display.js")
    out = subprocess.run(["node", script, "--kelvra", bench.kelvra, "--fake-ffmpeg", bench.tool("fake_ffmpeg"),
                          "--pictures", os.path.join(bench.build, "pictures", "360p")], capture_output=True, text=True, timeout=300)
    if out.returncode != 0:
        return {"error": out.stderr.strip()[-2000:]}
    return json.loads(out.stdout)


# --- the report ----------------------------------------------------------------------------------


def report(info, results, label):
    lines = []
    add = lines.append
    add("# Kelvra benchmark results")
    add("")
    add(f"Command: `bash bench/run.sh`{' — ' + label if label else ''}. Binary: `{results['binary']}`.")
    add("")
    add(f"Machine: {info['cpu']}, {info['cores']} cores, Linux {info['kernel']}; run on {info['date']}; "
        f"load average at start {info['load']}, at end {results['load_end']}. The machine is shared: other "
        "builds and tests ran at the same time, so each figure stands beside its reference from the same run.")
    add("")

    if "fan_out" in results:
        runs = results["fan_out"]

        def pick(server, size, clients, key):
            return median([r[key] for r in runs if r["server"] == server and r["size"] == size
                           and r["clients"] == clients])

        def per_gb(server, size, clients):
            return median([r["cpu_s"] / r["bytes"] * 1e9 for r in runs if r["server"] == server
                           and r["size"] == size and r["clients"] == clients and r["bytes"] > 0])

        servers = [s for s in ("kelvra", "baseline", "threads", "vlc") if any(r["server"] == s for r in runs)]
        sizes = sorted({r["size"] for r in runs})
        client_counts = sorted({r["clients"] for r in runs})
        repeats = max(r["repeat"] for r in runs) + 1
        duration = runs[0]["seconds"]
        add("## Delivery latency: picture written by the decoder → complete part received on /stream")
        add("")
        add(f"Milliseconds; median of {repeats} repeats of {duration:.0f} s windows at 25 pictures/s; every "
            "client reads its own connection. \"skipped\": pictures the decoder wrote that a client never "
            "got (sum over clients and repeats); no picture ever arrived twice on a connection unless "
            "\"repeated\" says so.")
        add("")
        add("| picture | clients | " + " | ".join(f"{s} median | {s} p99" for s in servers)
            + " | kelvra skipped | kelvra repeated |")
        add("|---|---|" + "---|---|" * len(servers) + "---|---|")
        for size in sizes:
            for clients in client_counts:
                cells = []
                for server in servers:
                    cells += [fmt(pick(server, size, clients, "median_ms"), 2),
                              fmt(pick(server, size, clients, "p99_ms"), 2)]
                mine = [r for r in runs if r["server"] == "kelvra" and r["size"] == size and r["clients"] == clients]
                add(f"| {size} KB | {clients} | " + " | ".join(cells) +
                    f" | {sum(r['skipped'] for r in mine)} | {sum(r['repeated'] for r in mine)} |")
        add("")
        add("## Fan-out cost: CPU seconds of the serving process per GB delivered")
        add("")
        add("CPU time of all the server's threads over the window (reading the decoder pipe included), "
            "divided by the bytes the clients received in it. \"baseline\": one thread writes every part "
            "to every client (the practical limit); \"threads\": the same program with one thread per "
            "client woken through a condition variable for each picture, which is Kelvra's threading "
            "model with nothing else of Kelvra's around it.")
        add("")
        add("| picture | clients | " + " | ".join(servers) + " | kelvra ÷ baseline | kelvra ÷ threads | kelvra ÷ vlc |")
        add("|---|---|" + "---|" * len(servers) + "---|---|---|")
        for size in sizes:
            for clients in client_counts:
                values = {s: per_gb(s, size, clients) for s in servers}
                ratio_base = values["kelvra"] / values["baseline"] if values.get("baseline") and values.get("kelvra") else None
                ratio_vlc = values["kelvra"] / values["vlc"] if values.get("vlc") and values.get("kelvra") else None
                ratio_threads = (values["kelvra"] / values["threads"]
                                 if values.get("threads") and values.get("kelvra") else None)
                add(f"| {size} KB | {clients} | " + " | ".join(fmt(values[s], 2) for s in servers) +
                    f" | {fmt(ratio_base, 2)} | {fmt(ratio_threads, 2)} | {fmt(ratio_vlc, 2)} |")
        add("")

    if "state" in results:
        rows = results["state"]
        add("## /state under load: wrk (1 thread, 4 connections) while 8 streams run")
        add("")
        add("| wrk target | requests/s | wrk p50 ms | wrk p99 ms | streams median ms | streams p99 ms |")
        add("|---|---|---|---|---|---|")
        for target, entries in rows.items():
            wrk = [e["wrk"] for e in entries if "wrk" in e]
            add(f"| {'(none)' if target == 'none' else target} | "
                f"{fmt(median([w['rate'] for w in wrk]), 0) if wrk else '—'} | "
                f"{fmt(median([w['p50_ms'] for w in wrk]), 2) if wrk else '—'} | "
                f"{fmt(median([w['p99_ms'] for w in wrk]), 2) if wrk else '—'} | "
                f"{fmt(median([e['streams']['median_ms'] for e in entries]), 2)} | "
                f"{fmt(median([e['streams']['p99_ms'] for e in entries]), 2)} |")
        add("")

    if "idle" in results or "fan_out" in results:
        add("## Resident memory of the kelvra process")
        add("")
        add("| state | RSS MB | peak RSS MB |")
        add("|---|---|---|")
        if "idle" in results:
            add(f"| idle (started, no run, no client) | {fmt(results['idle'].get('VmRSS', 0) / 1024)} | "
                f"{fmt(results['idle'].get('VmHWM', 0) / 1024)} |")
        if "fan_out" in results:
            for size in sorted({r["size"] for r in results["fan_out"]}):
                mine = [r for r in results["fan_out"] if r["server"] == "kelvra" and r["size"] == size
                        and r["clients"] == 32]
                if mine:
                    add(f"| demo running, 32 stream clients, {size} KB pictures | "
                        f"{fmt(max(r['rss_kb'] for r in mine) / 1024)} | {fmt(max(r['hwm_kb'] for r in mine) / 1024)} |")
        add("")

    if "startup" in results or "first" in results:
        add("## Start-up and time to first picture (milliseconds)")
        add("")
        add("| measure | median | min | max | runs |")
        add("|---|---|---|---|---|")
        if "startup" in results:
            for name, key in (("exec → address line on stderr", "kelvra"),
                              ("reference: a program that only writes that line", "plain"),
                              ("reference: the same program linked with libcurl", "curl")):
                s = results["startup"][key]
                add(f"| {name} | {fmt(median(s), 2)} | {fmt(min(s), 2)} | {fmt(max(s), 2)} | {len(s)} |")
        if "first" in results:
            f = results["first"]
            for name, key in (("\"start\" of \"demo\" → first complete part on /stream", "kelvra"),
                              ("FFmpeg alone (demo arguments) → first JPEG byte", "ffmpeg_byte"),
                              ("FFmpeg alone (demo arguments) → first complete JPEG", "ffmpeg_picture")):
                values = [v for v in f[key] if v >= 0]
                add(f"| {name} | {fmt(median(values), 1)} | {fmt(min(values), 1)} | {fmt(max(values), 1)} | {len(values)} |")
            ratio_byte = median(f["kelvra"]) / median(f["ffmpeg_byte"])
            ratio_picture = median(f["kelvra"]) / median(f["ffmpeg_picture"])
            add("")
            add(f"Time to first picture ÷ FFmpeg alone: {ratio_byte:.3f} against its first byte, "
                f"{ratio_picture:.3f} against its first complete picture.")
        add("")

    if "cutter" in results:
        c = results["cutter"]
        add("## Frame cutter (Google Benchmark, median of 3 repetitions)")
        add("")
        add("Back-to-back 1080p JPEGs of about 90 KB, fed in 32 KiB reads; memchr searches the same reads "
            "for every D9 byte (the search the cutter's end-marker scan rests on).")
        add("")
        add("| | GB/s |")
        add("|---|---|")
        add(f"| frame cutter | {fmt(c.get('cutter'), 2)} |")
        add(f"| memchr | {fmt(c.get('memchrD9'), 2)} |")
        if c.get("cutter") and c.get("memchrD9"):
            add(f"| cutter ÷ memchr | {c['cutter'] / c['memchrD9']:.2f} |")
        add("")

    if "mp4" in results:
        m = results["mp4"]
        add("## MP4 index of an hour of recording (Google Benchmark, median of 3 repetitions)")
        add("")
        add("readIndex through pread, the files in the page cache: the recording as the recorder writes it "
            "(H.264 and AAC, a fragment per 2 s), its finishing copy (+faststart), and the recording spread "
            "over 9 GB of a sparse file (each mdat grown as at 20 Mbit/s).")
        add("")
        add("| file | MiB | ms | reads | KiB read | pictures |")
        add("|---|---|---|---|---|---|")
        for name, label in (("fragmented", "fragmented"), ("copy", "finishing copy"),
                            ("fragmented_9gb", "fragmented, 9 GB")):
            if name in m:
                r = m[name]
                add(f"| {label} | {r['file_mib']:.0f} | {fmt(r['real_time'], 1)} | {r['reads']:.0f} | "
                    f"{r['read_kib']:.0f} | {r['pictures']:.0f} |")
        add("")

    if "browser" in results:
        b = results["browser"]
        add("## Chromium: when is a multipart part shown?")
        add("")
        if "error" in b:
            add(f"Not measured: {b['error']}")
        else:
            add(b.get("note", "") + " The pictures are 640×360 here: with 1080p pictures headless Chromium on "
                "this 2-core machine showed only about half of the 25 parts a second, and its own queue hid "
                "the delivery.")
            add("")
            add("| case | parts seen | shown after completion: median ms | p90 ms |")
            add("|---|---|---|---|")
            for row in b["rows"]:
                add(f"| {row['case']} | {row['count']} | {fmt(row['median_ms'], 1)} | {fmt(row['p90_ms'], 1)} |")
        add("")

    add("## Targets")
    add("")
    add(targets(results))
    return "\n".join(lines) + "\n"


def targets(results):
    rows = ["| target | measured | met |", "|---|---|---|"]

    def row(name, value, ok):
        rows.append(f"| {name} | {value} | {'yes' if ok else 'NO'} |")

    if "fan_out" in results:
        runs = results["fan_out"]

        def pick(server, clients, key, size=90):
            return median([r[key] for r in runs if r["server"] == server and r["size"] == size and r["clients"] == clients])

        def per_gb(server, clients, size=90):
            return median([r["cpu_s"] / r["bytes"] * 1e9 for r in runs if r["server"] == server
                           and r["size"] == size and r["clients"] == clients and r["bytes"] > 0])

        m8, p8, m1 = pick("kelvra", 8, "median_ms"), pick("kelvra", 8, "p99_ms"), pick("kelvra", 1, "median_ms")
        if m8 is not None:
            row("8 clients: median ≤ 3 ms, p99 ≤ 10 ms", f"{m8:.2f} ms, {p8:.2f} ms", m8 <= 3 and p8 <= 10)
        if m1 is not None:
            row("1 client: median ≤ 2 ms", f"{m1:.2f} ms", m1 <= 2)
        for clients in (1, 8, 32):
            k, b, v = per_gb("kelvra", clients), per_gb("baseline", clients), per_gb("vlc", clients)
            if k and b:
                text = f"{k:.2f} s/GB = {k / b:.2f}× baseline" + (f", {k / v:.2f}× VLC" if v else "")
                row(f"fan-out CPU, {clients} clients: ≤ 1.5× baseline, below VLC", text,
                    k <= 1.5 * b and (v is None or k < v))
        mine = [r for r in runs if r["server"] == "kelvra" and r["clients"] == 32]
        if mine:
            peak = max(r["rss_kb"] for r in mine) / 1024
            row("RSS with 32 clients ≤ 48 MB", f"{peak:.1f} MB", peak <= 48)
    if "idle" in results:
        idle = results["idle"].get("VmRSS", 0) / 1024
        row("RSS idle ≤ 20 MB", f"{idle:.1f} MB", idle <= 20)
    if "state" in results:
        wrk = [e["wrk"] for e in results["state"]["/state"]]
        rate, p99 = median([w["rate"] for w in wrk]), median([w["p99_ms"] for w in wrk])
        if rate is not None and p99 is not None:
            row("/state ≥ 5,000 req/s, p99 ≤ 5 ms, with 8 streams", f"{rate:.0f} req/s, {p99:.2f} ms",
                rate >= 5000 and p99 <= 5)
    if "startup" in results:
        s = median(results["startup"]["kelvra"])
        row("start-up median ≤ 20 ms", f"{s:.2f} ms", s <= 20)
    if "first" in results:
        f = results["first"]
        ratio = median(f["kelvra"]) / median(f["ffmpeg_byte"])
        row("time to first picture ≤ 1.1× FFmpeg alone (first byte)", f"{ratio:.3f}×", ratio <= 1.1)
    if "cutter" in results:
        c = results["cutter"]
        if c.get("cutter") and c.get("memchrD9"):
            row("cutter ≥ 1 GB/s and ≥ ¼ of memchr", f"{c['cutter']:.2f} GB/s, {c['cutter'] / c['memchrD9']:.2f}× memchr",
                c["cutter"] >= 1 and c["cutter"] / c["memchrD9"] >= 0.25)
    return "\n".join(rows)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default=os.environ.get("KELVRA_BENCH_BUILD", os.path.join(REPO, "build-bench")))
    parser.add_argument("--kelvra", default=os.environ.get("KELVRA_BIN"))
    parser.add_argument("--out", default=os.path.join(HERE, "results.md"))
    parser.add_argument("--label", default="")
    parser.add_argument("--only", default="cutter,mp4,startup,first,idle,fan,state,browser,latency",
                        help="comma-separated sections to run (latency: bench/latency.py, glass to glass)")
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--duration", type=float, default=4.0)
    parser.add_argument("--servers", default="kelvra,baseline,threads,vlc")
    parser.add_argument("--sizes", default="90,250")
    parser.add_argument("--json", help="also write the raw figures here")
    args = parser.parse_args()

    kelvra = os.path.abspath(args.kelvra or os.path.join(args.build, "kelvra"))
    pictures = {90: os.path.join(args.build, "pictures", "90k"), 250: os.path.join(args.build, "pictures", "250k")}
    only = set(args.only.split(","))
    info = machine()
    bench = Bench(args.build, kelvra, pictures)
    results = {"binary": os.path.relpath(kelvra, REPO) if kelvra.startswith(REPO) else kelvra}
    servers = args.servers.split(",")
    if "vlc" in servers and not shutil.which("vlc"):
        print("VLC is not installed: measured without it", file=sys.stderr)
        servers.remove("vlc")
    try:
        if "cutter" in only:
            print("frame cutter …", flush=True)
            results["cutter"] = cutter(bench)
        if "mp4" in only:
            print("MP4 index …", flush=True)
            results["mp4"] = mp4_index(bench)
        if "startup" in only:
            print("start-up …", flush=True)
            results["startup"] = startup(bench)
        if "first" in only:
            print("time to first picture …", flush=True)
            results["first"] = first_picture(bench)
        if "idle" in only:
            results["idle"] = idle_memory(bench)
        if "fan" in only:
            print("delivery latency and fan-out …", flush=True)
            results["fan_out"] = fan_out(bench, [int(s) for s in args.sizes.split(",")], [1, 8, 32], servers,
                                         args.repeats, 1.5, args.duration)
        if "state" in only:
            print("/state under load …", flush=True)
            results["state"] = state_load(bench, args.repeats, args.duration)
        if "browser" in only:
            print("Chromium …", flush=True)
            results["browser"] = browser(bench)
    finally:
        bench.close()
    results["load_end"] = " / ".join(f"{x:.2f}" for x in os.getloadavg())
    if only - {"latency"}:
        text = report(info, results, args.label)
        print()
        print(text)
        # The glass-to-glass section is written by bench/latency.py; an earlier one stays.
        old = open(args.out).read() if os.path.exists(args.out) else ""
        start, end = old.find("<!-- latency:"), old.find("<!-- /latency -->")
        if start >= 0 and end > start:
            text += "\n" + old[start:end + len("<!-- /latency -->")] + "\n"
        with open(args.out, "w") as out:
            out.write(text)
        if args.json:
            with open(args.json, "w") as out:
                json.dump({"machine": info, "results": results}, out, indent=1)
    if "latency" in only:
        print("glass to glass …", flush=True)
        command = [sys.executable, os.path.join(HERE, "latency.py"), "bench", "--build", args.build, "--kelvra", kelvra,
                   "--out", args.out] + (["--label", args.label] if args.label else [])
        subprocess.run(command, check=True)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    main()
