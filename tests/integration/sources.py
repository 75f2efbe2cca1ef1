"""Live video sources on loopback for the decoder tests: pictures fed at 25 a second into a real
FFmpeg encoder, served as a live HTTP MPEG-TS stream or pushed over RTMP."""

import os
import socket
import subprocess
import threading
import time

import numbered

RATE = 25


class Segment:
    """A stretch of the source with one encoder: `frames` pictures of width × height made by
    `draw(number, width, height)`, encoded with `encoder` (FFmpeg output options) and, when
    `video_filter` is set, that filter between the pictures and the encoder. Its timestamps run
    on from the segment before, `shift` seconds later (a jump in the stream's clock)."""

    def __init__(self, width, height, frames, encoder=None, video_filter=None, audio_lead=0.0,
                 draw=numbered.picture, shift=0.0):
        self.width, self.height, self.frames = width, height, frames
        self.encoder = encoder or ["-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
                                   "-g", "50"]
        self.video_filter = video_filter
        self.audio_lead = audio_lead
        self.draw = draw
        self.shift = shift


class LiveSource:
    """Feeds the segments one after another, each through its own FFmpeg, in real time.

    With `push` unset the source is an HTTP server (`url`) that sends the live MPEG-TS to every
    client from the moment it asked on, as a camera or a streaming box does; feeding starts at
    once, or with `wait_for_client` when the first client has come. With `push` set, FFmpeg
    pushes FLV to that RTMP address itself. `handed` maps each picture number to the monotonic
    time it was handed to the encoder."""

    def __init__(self, segments, push=None, wait_for_client=True):
        self.segments = segments
        self.push = push
        self.wait_for_client = wait_for_client
        self.handed = {}
        self.clients = []
        self.lock = threading.Lock()
        self.running = True
        self.client_came = threading.Event()
        self.encoders = []
        self.listener = None
        self.url = push
        if push is None:
            self.listener = socket.socket()
            self.listener.bind(("127.0.0.1", 0))
            self.listener.listen(4)
            self.url = "http://127.0.0.1:%d/live.ts" % self.listener.getsockname()[1]
            threading.Thread(target=self._accept, daemon=True).start()
        self.feeder = threading.Thread(target=self._feed, daemon=True)
        self.feeder.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self.running = False
        if self.listener:
            self.listener.close()
        for encoder in self.encoders:
            if encoder.poll() is None:
                encoder.kill()
        self.feeder.join(timeout=30)
        for encoder in self.encoders:
            encoder.wait()
        with self.lock:
            for client in self.clients:
                client.close()

    def done(self):
        return not self.feeder.is_alive()

    # --- serving ---------------------------------------------------------------------------

    def _accept(self):
        while self.running:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                client.settimeout(10)
                request = b""
                while b"\r\n\r\n" not in request:
                    chunk = client.recv(4096)
                    if not chunk:
                        raise OSError("no request")
                    request += chunk
                client.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: video/mp2t\r\n\r\n")
            except OSError:
                client.close()
                continue
            with self.lock:
                self.clients.append(client)
            self.client_came.set()

    def _relay(self, pipe):
        # Whole TS packets only, so that a client that joins late starts on a packet boundary.
        pending = b""
        while True:
            chunk = pipe.read1(65536) if hasattr(pipe, "read1") else pipe.read(65536)
            if not chunk:
                return
            pending += chunk
            whole = len(pending) - len(pending) % 188
            data, pending = pending[:whole], pending[whole:]
            with self.lock:
                for client in list(self.clients):
                    try:
                        client.sendall(data)
                    except OSError:
                        client.close()
                        self.clients.remove(client)

    # --- feeding ---------------------------------------------------------------------------

    def _encoder(self, segment, offset):
        command = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y"]
        if segment.audio_lead:
            # Audio from the start; the pictures are stamped `audio_lead` seconds later, so the
            # stream carries that much audio before its first picture.
            command += ["-re", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                        "-itsoffset", str(segment.audio_lead)]
        command += ["-f", "rawvideo", "-pix_fmt", "gray", "-video_size",
                    "%dx%d" % (segment.width, segment.height), "-framerate", str(RATE), "-i", "pipe:0"]
        video = "1:v" if segment.audio_lead else "0:v"
        command += ["-map", video]
        if segment.audio_lead:
            command += ["-map", "0:a", "-c:a", "aac", "-b:a", "96k", "-max_interleave_delta", "0", "-shortest"]
        if segment.video_filter:
            command += ["-vf", segment.video_filter]
        command += segment.encoder + ["-pix_fmt", "yuv420p", "-fps_mode", "passthrough"]
        if offset:
            command += ["-output_ts_offset", "%.3f" % offset]
        if self.push:
            command += ["-flush_packets", "1", "-f", "flv", self.push]
            return subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        command += ["-flush_packets", "1", "-f", "mpegts", "pipe:1"]
        return subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def _feed(self):
        if self.push is None and self.wait_for_client:
            while self.running and not self.client_came.wait(0.1):
                pass
        number = 0
        began = time.monotonic()
        for segment in self.segments:
            if not self.running:
                return
            encoder = self._encoder(segment, number / RATE + segment.shift)
            self.encoders.append(encoder)
            relay = None
            if self.push is None:
                relay = threading.Thread(target=self._relay, args=(encoder.stdout,), daemon=True)
                relay.start()
            try:
                for _ in range(segment.frames):
                    if not self.running:
                        break
                    delay = began + number / RATE - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)
                    encoder.stdin.write(segment.draw(number % numbered.LIMIT, segment.width, segment.height))
                    encoder.stdin.flush()
                    self.handed[number % numbered.LIMIT] = time.monotonic()
                    number += 1
                encoder.stdin.close()
            except (BrokenPipeError, OSError):
                pass
            try:
                encoder.wait(timeout=30)
            except subprocess.TimeoutExpired:
                encoder.kill()
            if relay:
                relay.join(timeout=10)


def square(number, width, height):
    """A black picture with a white square in its middle, its side a third of the shorter side."""
    side = min(width, height) // 3
    left, top = (width - side) // 2, (height - side) // 2
    black, line = bytes(width), bytes(left) + b"\xff" * side + bytes(width - left - side)
    return black * top + line * side + black * (height - top - side)
