#!/usr/bin/python3
"""GStreamer's RTSP server, as a camera or a streaming box serves RTSP: rtsp://127.0.0.1:PORT/live.

Runs under Debian's Python (/usr/bin/python3, which has the GStreamer bindings: python3-gi,
gir1.2-gst-rtsp-server-1.0, gstreamer1.0-plugins-good). It prints "ready PORT" once it listens
(PORT 0 lets the system choose one) and serves until it is killed. Two kinds of source:

  --feed UDP_PORT   the H.264 arriving as RTP by UDP on 127.0.0.1:UDP_PORT, live, one pipeline
                    for every client (the glass-to-glass bench's publisher sends it);
  --file PATH       a Matroska file's first picture stream (--video h264 or h265) and, with
                    --sound aac, its first sound stream, payloaded as they are (no decoding), at
                    the file's own pace from its start for each client.

    /usr/bin/python3 tests/integration/rtsp_server.py --port 0 --file clip.mkv --video h265 --sound aac
"""

import argparse

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402

PAYLOADERS = {"h264": "rtph264pay", "h265": "rtph265pay"}


def feed_pipeline(port):
    # The payloader sends the parameter sets before every key picture, so a client that joins
    # late can start there; a large MTU keeps a picture in few packets over TCP.
    return (f"( udpsrc address=127.0.0.1 port={port} buffer-size=4194304 "
            "caps=\"application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96\" "
            "! rtph264depay ! h264parse config-interval=-1 "
            "! rtph264pay name=pay0 pt=96 config-interval=-1 mtu=60000 )")


def file_pipeline(path, video, sound):
    if '"' in path:
        raise SystemExit("a path with a double quote cannot go into a pipeline description")
    # Matroska hands the pictures over as whole access units with the codec header beside
    # them, which the payloaders take without a parser; the parameter sets also go in-band
    # before every key picture.
    text = (f"( filesrc location=\"{path}\" ! matroskademux name=demux "
            f"demux.video_0 ! queue ! {PAYLOADERS[video]} name=pay0 pt=96 config-interval=-1 ")
    if sound == "aac":
        text += "demux.audio_0 ! queue ! rtpmp4gpay name=pay1 pt=97 "
    return text + ")"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, default=8554)
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--feed", type=int)
    source.add_argument("--file")
    parser.add_argument("--video", choices=sorted(PAYLOADERS), default="h264")
    parser.add_argument("--sound", choices=["aac"])
    args = parser.parse_args()

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(args.port))
    factory = GstRtspServer.RTSPMediaFactory()
    if args.feed is not None:
        factory.set_launch(feed_pipeline(args.feed))
        factory.set_shared(True)
    else:
        factory.set_launch(file_pipeline(args.file, args.video, args.sound))
    factory.set_latency(0)
    server.get_mount_points().add_factory("/live", factory)
    # Over TCP a client that falls behind for a moment would otherwise lose packets (the
    # server drops what does not fit its backlog), and with them whole pictures.
    server.connect("client-connected", lambda _server, client: client.set_property("drop-backlog", False))
    if server.attach(None) == 0:
        raise SystemExit("cannot listen on port %d" % args.port)
    print("ready %d" % server.get_bound_port(), flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
