"""Start-up, the listener, routing and the page endpoints, against the real program."""

import os
import re
import socket
import subprocess
import time

import pytest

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


def raw_exchanges(app, targets):
    """Sends one GET per target, back to back on one kept-alive connection, and returns every
    byte that comes back until the server closes or falls silent."""
    client = socket.create_connection(("127.0.0.1", app.port), timeout=10)
    try:
        for target in targets:
            client.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (target, app.port))
        client.settimeout(2)
        received = b""
        try:
            while True:
                data = client.recv(65536)
                if not data:
                    break
                received += data
        except socket.timeout:
            pass
        return received
    finally:
        client.close()


@pytest.mark.parametrize("target, location", [
    # A header of the requester's choice, and a whole forged reply on the kept-alive connection.
    (b"//x%0D%0ASet-Cookie:%20a=1", b"/x%0D%0ASet-Cookie%3A%20a%3D1"),
    (b"//x%0D%0A%0D%0AHTTP/1.1%20200%20OK%0D%0AContent-Length:%202%0D%0A%0D%0Aok",
     b"/x%0D%0A%0D%0AHTTP/1.1%20200%20OK%0D%0AContent-Length%3A%202%0D%0A%0D%0Aok"),
    (b"//x%0Aonly-a-line-feed", b"/x%0Aonly-a-line-feed"),
    (b"//nul%00byte", b"/nul%00byte"),
    # A backslash that a browser would read as "//" and follow to another host.
    (b"//%5Cevil.example/", b"/%5Cevil.example/"),
    (b"/./%5C%5Cevil.example", b"/%5C%5Cevil.example"),
    # "%" itself, and bytes that are not ASCII, stay encoded; the query is kept as it came.
    (b"//a%2525b?x=%0D", b"/a%2525b?x=%0D"),
    (b"//%C3%BC/../%FF", b"/%FF"),
])
def test_redirects_write_a_safe_location(app, target, location):
    # Two requests on one connection: the redirect, then a plain one. Exactly two replies come
    # back, the redirect's header block holds nothing but its own lines.
    received = raw_exchanges(app, [target, b"/icon.png"])
    assert received.count(b"HTTP/1.1 ") == 2, received[:400]
    head, _, rest = received.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    assert lines[0] == b"HTTP/1.1 301 Moved Permanently"
    assert sorted(line.split(b":")[0] for line in lines[1:]) == [b"Content-Length", b"Location"]
    assert b"Location: " + location in lines
    assert rest.startswith(b"HTTP/1.1 200 OK\r\n")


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
