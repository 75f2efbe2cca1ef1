"""Start-up, the listener, routing and the page endpoints, against the real program."""

import os
import re
import subprocess
import time

from kelvra import BIN, Kelvra, free_port_holder


def test_address_line_and_fallback_port():
    # Whoever holds 19360 (this test, or anything else on the machine), the program must run
    # on another port and say so.
    holder = free_port_holder()
    try:
        with Kelvra() as app:
            assert re.fullmatch(r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} http://127\.0\.0\.1:\d+\n",
                                app.address_line)
            assert app.port != 19360
            state = app.state()
            assert state["obsUrl"] == app.url + "/obs"
    finally:
        if holder:
            holder.close()


def test_no_listener_at_all_ends_with_status_2():
    # A preloaded library refuses every bind, as a system that denies the program any port.
    preload = os.environ.get("KELVRA_REFUSE_BIND") or os.path.join(
        os.path.dirname(BIN), "tests", "librefuse_bind.so")
    env = dict(os.environ, DJI_NO_BROWSER="1", KELVRA_UPDATE_URL="http://127.0.0.1:9/x",
               LD_PRELOAD=preload)
    result = subprocess.run([BIN], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                            timeout=30)
    assert result.returncode == 2
    line = result.stderr.decode()
    assert re.fullmatch(r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} listen tcp 127\.0\.0\.1:0: Permission denied\n", line)


def test_pages_and_not_found(app):
    index = app.get("/")
    assert index.status == 200
    assert index.header("Content-Type") == "text/html; charset=utf-8"
    assert b"<title>Kelvra v1.2</title>" in index.body
    assert app.get("/?t=1").body == index.body
    assert app.request("POST", "/", body="x").body == index.body
    head = app.request("HEAD", "/")
    assert head.status == 200 and head.body == b""
    assert head.header("Content-Length") == str(len(index.body))

    for path, title in [("/monitor", b"Kelvra Output 1080p (OBS/vMix)"),
                        ("/obs", b"Kelvra OBS/vMix 1080p")]:
        for method in ("GET", "POST"):
            page = app.request(method, path)
            assert page.status == 200, path
            assert page.header("Content-Type") == "text/html; charset=utf-8"
            assert page.header("Cache-Control") is None
            assert b"<title>" + title + b"</title>" in page.body

    for path in ["/index.html", "/favicon.ico", "/monitor/", "/state/", "/monitor/x", "/STATE"]:
        missing = app.get(path)
        assert missing.status == 404, path
        assert missing.body == b"404 page not found\n"
        assert missing.header("Content-Type") == "text/plain; charset=utf-8"
        assert missing.header("X-Content-Type-Options") == "nosniff"


def test_unclean_paths_redirect_with_the_query(app):
    cases = [("//obs", "/obs"), ("/a/../obs?x=1", "/obs?x=1"), ("//state", "/state"),
             ("/./monitor", "/monitor"), ("/obs/.", "/obs")]
    for target, location in cases:
        response = app.get(target)
        assert response.status == 301, target
        assert response.header("Location") == location, target


def test_icon(app):
    icon = app.get("/icon.png")
    assert icon.status == 200
    assert icon.header("Content-Type") == "image/png"
    assert icon.header("Cache-Control") == "public, max-age=3600"
    with open(os.path.join(os.path.dirname(__file__), "..", "..", "assets", "icon.png"), "rb") as f:
        assert icon.body == f.read()
    assert icon.body[:8] == b"\x89PNG\r\n\x1a\n"
    width = int.from_bytes(icon.body[16:20], "big")
    height = int.from_bytes(icon.body[20:24], "big")
    assert (width, height, icon.body[24], icon.body[25]) == (256, 217, 8, 6)


def test_foreign_host_is_refused_everywhere(app):
    hosts = [None, "evil.example:%d" % app.port, "127.0.0.1.evil.example:%d" % app.port,
             "127.0.0.1:%d" % (app.port + 1), "127.0.0.1"]
    for host in hosts:
        for path in ["/", "/state", "/frame", "/stream", "/icon.png", "/monitor", "//state"]:
            response = app.request("GET", path, headers={"Host": host})
            assert response.status == 403, (host, path)
            assert response.body == b"Forbidden\n"
            assert response.header("Content-Type") == "text/plain; charset=utf-8"
    assert app.get("/", headers={"Host": "LOCALHOST:%d" % app.port}).status == 200


def test_request_waiting_before_serving_is_answered():
    # A connection made while the program starts is queued by the listener, never refused.
    with Kelvra() as app:
        app.process.send_signal(19)  # SIGSTOP: the listener exists but nobody accepts
        try:
            import socket
            client = socket.create_connection(("127.0.0.1", app.port), timeout=30)
            client.sendall(b"GET /state HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % app.port)
            time.sleep(0.2)
        finally:
            app.process.send_signal(18)  # SIGCONT
        reply = client.recv(4096)
        client.close()
        assert reply.startswith(b"HTTP/1.1 200 OK\r\n")


def test_dji_root_is_used_as_given(tmp_path):
    missing = str(tmp_path / "does-not-exist")
    with Kelvra(root=None, env={"DJI_ROOT": missing}, path="/nonexistent") as app:
        assert app.state()["ffmpeg"] is False
    with Kelvra(env={"DJI_ROOT": ""}) as app:
        # Empty is unset: the base folder is the executable's, which holds no tools.
        assert app.state()["bridge"] is False
