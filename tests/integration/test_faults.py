"""Faults of the tool programs, the source and the disk, with real FFmpeg: the program keeps
showing and recording through each, and no picture that it published during a recording is
missing from the file. (A recorder that dies or is stopped with SIGSTOP: test_pipeline.py.)"""

import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import threading
import time

import pytest

from kelvra import DOUBLES, Kelvra, LiveSource, mp4_boxes, set_plan, wait_until

STALE = "Video terputus / menunggu"


def start(app, mode="demo", source="", reconnect=None):
    request = {"action": "start", "mode": mode, "source": source}
    if reconnect is not None:
        request["reconnect"] = reconnect
    return app.action(request)


def children(app):
    """The live child processes of the program: {pid: argv}. Killed ones that are not yet
    collected (zombies) do not count."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv = f.read().split(b"\0")[:-1]
        except OSError:
            continue
        if fields[0] != "Z" and int(fields[1]) == app.process.pid:
            found[int(entry)] = [a.decode(errors="replace") for a in argv]
    return found


def decoders(app):
    return [pid for pid, argv in children(app).items() if argv[-1:] == ["pipe:1"]]


def recorders(app):
    return [pid for pid, argv in children(app).items() if argv[-1:] and "/recordings/" in argv[-1]]


def gone(pid):
    """True once `pid` has ended (a zombie whose parent is gone counts as ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def recording_on(app):
    """Starts a recording; returns its name and the frame counts read just before and after."""
    before = app.state()["seq"]
    reply = app.action({"action": "rec_start"})
    assert reply.status == 200, reply.body
    after = app.state()["seq"]
    return reply.json()["file"], before, after


def assert_complete(app, name, pictures, ordinary=True):
    """The recording `name` is a playable H.264 file holding a number of pictures in the range
    `pictures`: every picture published while it ran, none lost. With `ordinary`, it has also
    been made an ordinary MP4 with its index at the front (a recording that ended well)."""
    path = os.path.join(app.root, name)
    if ordinary:
        wait_until(lambda: not os.path.exists(path + ".part") and "moof" not in mp4_boxes(path),
                   timeout=60, what="the recording made ordinary")
        assert mp4_boxes(path)[:2] == ["ftyp", "moov"], mp4_boxes(path)
    # Decoded with the file's own times: pictures that arrived close together are that close in
    # the file too, which a 25-a-second guess of the decoder's output would call out of order.
    decoded = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-enc_time_base", "-1", "-f", "null", "-"],
                             capture_output=True, text=True, timeout=120)
    assert decoded.returncode == 0 and decoded.stderr == "", decoded.stderr
    probed = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0",
                             "-show_entries", "stream=codec_name,nb_read_packets:format=duration",
                             "-of", "json", path], capture_output=True, text=True, timeout=120)
    assert probed.returncode == 0, probed.stderr
    info = json.loads(probed.stdout)
    stream = info["streams"][0]
    packets = int(stream["nb_read_packets"])
    assert stream["codec_name"] == "h264"
    low, high = pictures
    assert low <= packets <= high, (packets, pictures)
    # Its length is the time its pictures took to arrive (test_pipeline checks it against the
    # clock), so a stall of the source makes it longer than its pictures at 25 a second.
    # A wrong unit of time would make it many times shorter.
    assert float(info["format"]["duration"]) >= (packets - 1) / 25 / 4, info


# --- the decoder ----------------------------------------------------------------------------

def test_decoder_killed_during_a_recording_leaves_a_complete_file(app):
    assert start(app).status == 200
    app.wait_state(lambda s: s["live"], timeout=60, what="live")
    name, before, after = recording_on(app)
    app.wait_state(lambda s: s["seq"] >= after + 50, what="two seconds of recording")
    [recorder] = recorders(app)
    [decoder] = decoders(app)
    os.kill(decoder, signal.SIGKILL)

    state = app.wait_state(lambda s: not s["running"], what="the decoder's end")
    assert state["status"] == "Decoder berhenti: signal: killed"
    assert (state["recording"], state["recFile"], state["mode"], state["live"]) == (False, name, "demo", False)
    assert app.get("/frame").status == 404
    wait_until(lambda: gone(recorder), timeout=60, what="the recorder to finish the file")
    final = app.state()["seq"]
    assert_complete(app, name, (final - after, final - before))


def test_concurrent_starts_leave_exactly_one_decoder(app):
    # Two pages press "Mulai" at the same moment, again and again: every start answers, and in
    # the end one decoder runs, the one the state holds (a stop leaves none behind).
    rounds = 8
    barrier = threading.Barrier(2)
    answers = []

    def press():
        for _ in range(rounds):
            barrier.wait(timeout=60)
            answers.append(start(app).status)

    pressers = [threading.Thread(target=press) for _ in range(2)]
    for presser in pressers:
        presser.start()
    for presser in pressers:
        presser.join(timeout=120)
    assert answers == [200] * (2 * rounds)
    state = app.wait_state(lambda s: s["live"], timeout=60, what="live")
    assert (state["running"], state["mode"], state["status"]) == (True, "demo", "Video diterima")
    wait_until(lambda: len(decoders(app)) == 1, timeout=60, what="one decoder")
    assert app.action({"action": "stop"}).body == b"OK"
    wait_until(lambda: not decoders(app), timeout=60, what="no decoder")
    state = app.state()
    assert (state["running"], state["status"], state["mode"]) == (False, "Berhenti", "")


def test_tool_processes_hold_none_of_the_programs_descriptors(app):
    # A decoder or recorder that inherited the listener would keep the program's port after
    # the program has gone (the recorder outlives it by design), and one that inherited a
    # connection would keep that client waiting for an end that never comes.
    stream = socket.create_connection(("127.0.0.1", app.port), timeout=30)
    stream.sendall(b"GET /stream HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % app.port)
    assert start(app).status == 200
    app.wait_state(lambda s: s["live"], timeout=60, what="live")
    recording_on(app)

    def objects(pid, lowest):
        found = set()
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                if int(fd) >= lowest:
                    found.add(os.readlink("/proc/%d/fd/%s" % (pid, fd)))
            except OSError:
                pass
        return found

    own = {target for target in objects(app.process.pid, 0) if target.startswith(("socket:", "pipe:"))}
    tools = children(app)
    assert len(tools) == 2, tools
    for pid, argv in tools.items():
        # Standard input, output and error are the tool's own pipes; nothing else of ours.
        assert not objects(pid, 3) & own, argv
    stream.close()


# --- the source -----------------------------------------------------------------------------

def test_a_source_that_stalls_resumes_and_ends_loses_nothing(app):
    source = LiveSource(seconds=10)
    try:
        # Without reconnecting, as the run was first built: it ends with its source.
        assert start(app, "network", source.url, reconnect=False).status == 200
        app.wait_state(lambda s: s["live"], timeout=60, what="live")
        name, before, after = recording_on(app)
        app.wait_state(lambda s: s["seq"] >= after + 25, what="a second of recording")
        [recorder] = recorders(app)

        source.pause()
        try:
            # The picture goes stale; the run, the recording and the last picture stay.
            stalled = app.wait_state(lambda s: s["status"] == STALE, timeout=60, what="stale picture")
            assert (stalled["running"], stalled["live"], stalled["recording"]) == (True, False, True)
            frame = app.get("/frame")
            assert frame.status == 200 and frame.body[:2] == b"\xff\xd8"
            assert app.state()["seq"] == stalled["seq"]
        finally:
            source.resume()
        resumed = app.wait_state(lambda s: s["live"] and s["seq"] > stalled["seq"], timeout=60, what="resumed")
        assert resumed["status"] == "Video diterima" and resumed["recording"]

        # The source ends: the run ends with it, and so does the recording.
        ended = app.wait_state(lambda s: not s["running"], timeout=60, what="the source's end")
        assert (ended["status"], ended["mode"], ended["recording"], ended["recFile"]) == \
            ("Sumber video selesai", "network", False, name)
        wait_until(lambda: gone(recorder), timeout=60, what="the recorder to finish the file")
        # The recording copies the source from its key picture at or before the click (one a
        # second here): every picture shown while it ran, and what came before it, and never more
        # than the source sent (10 s at 25 a second). The live picture may have shown fewer: on a
        # busy machine its decoder is moved past pictures it fell behind on, the recording never.
        assert_complete(app, name, (ended["seq"] - after, 250))
    finally:
        source.close()


def test_a_copy_the_program_cannot_read_leaves_the_live_picture_to_the_source(app):
    """An ingest whose output is no stream the program can read: the run decodes the source
    itself at once (without reconnecting, too), says so once, and never starts an ingest
    again."""
    ingests = "%s/tools/ingests" % app.root
    app.install_script("ffmpeg", '#!/bin/sh\ncase " $* " in *" -f nut pipe:1 "*)\n'
                       '  echo >> "%s"; head -c 100000 /dev/urandom; exit 0 ;;\nesac\n'
                       'exec %s "$@"\n' % (ingests, shutil.which("ffmpeg")))
    source = LiveSource()
    try:
        assert start(app, "network", source.url, reconnect=False).status == 200
        live = app.wait_state(lambda s: s["live"], timeout=60, what="live from the source itself")
        assert live["running"] and live["status"] == "Video diterima"
        app.wait_state(lambda s: s["seq"] >= live["seq"] + 25, what="a second more of pictures")
        log = app.state()["log"]
        assert log.count("\nSalinan sumber tidak terbaca: ") == 1, log
        assert log.count("; gambar live kini langsung dari sumber.") == 1, log
        with open(ingests) as f:
            assert len(f.readlines()) == 1
    finally:
        source.close()


# --- the program's own end ------------------------------------------------------------------

def test_exit_during_a_recording_ends_with_0_and_the_file_is_finished():
    with Kelvra() as app:
        assert start(app).status == 200
        app.wait_state(lambda s: s["live"], timeout=60, what="live")
        name, before, after = recording_on(app)
        app.wait_state(lambda s: s["seq"] >= after + 50, what="two seconds of recording")
        [recorder] = recorders(app)
        last = app.state()["seq"]
        assert app.action({"action": "exit"}).body == b"OK"
        assert app.process.wait(timeout=30) == 0
        # The recorder outlives the program and finishes the file with every picture it got.
        wait_until(lambda: gone(recorder), timeout=60, what="the recorder to finish the file")
        assert_complete(app, name, (last - after, 10 ** 9))


def test_exit_right_after_rec_start_loses_no_picture():
    # FFmpeg reads megabytes to probe its input and sets up its encoder before it reads on, so
    # 0.3 s after "rec_start" the pictures still sit in our queue; "exit" hands them over first.
    with Kelvra() as app:
        assert start(app).status == 200
        app.wait_state(lambda s: s["live"], timeout=60, what="live")
        name, before, after = recording_on(app)
        time.sleep(0.3)
        last = app.state()["seq"]
        assert app.action({"action": "exit"}).body == b"OK"
        assert app.process.wait(timeout=30) == 0
        for recorder in recorders_of(app.root):
            wait_until(lambda: gone(recorder), timeout=60, what="the recorder to finish the file")
        assert_complete(app, name, (last - after, 10 ** 9))


def test_a_polite_signal_ends_the_program_as_exit_does():
    # A service manager's SIGTERM during a recording: the run stops, the recording gets every
    # picture and is finished, and the program ends with status 0.
    with Kelvra() as app:
        assert start(app).status == 200
        app.wait_state(lambda s: s["live"], timeout=60, what="live")
        name, before, after = recording_on(app)
        app.wait_state(lambda s: s["seq"] >= after + 50, what="two seconds of recording")
        last = app.state()["seq"]
        app.process.send_signal(signal.SIGTERM)
        assert app.process.wait(timeout=30) == 0
        for recorder in recorders_of(app.root):
            wait_until(lambda: gone(recorder), timeout=60, what="the recorder to finish the file")
        assert_complete(app, name, (last - after, 10 ** 9))
    # Ctrl+C and a log-out likewise, with nothing running.
    for polite in (signal.SIGINT, signal.SIGHUP):
        with Kelvra() as app:
            app.process.send_signal(polite)
            assert app.process.wait(timeout=30) == 0, polite


def test_the_end_waits_for_a_recorder_behind_and_names_what_stays_fragmented():
    """"exit" while the recorder is stopped and pictures queue up for it. One
    program's recorder goes on 11 s later: the end waits for it, so the file gets every picture
    and is made ordinary. The other's never does: after the limit the program ends all the same
    and says on standard error which recording stays fragmented (it plays)."""
    with Kelvra() as waited, Kelvra() as abandoned:
        stopped = {}
        for app in (waited, abandoned):
            assert start(app).status == 200
        for app in (waited, abandoned):
            app.wait_state(lambda s: s["live"], timeout=60, what="live")
            name, before, after = recording_on(app)
            stopped[app] = (name, after)
        for app in (waited, abandoned):
            # Past its probe: the file has its first fragment, wholly on the disk (a "moof" alone
            # may be followed by only part of its pictures yet).
            wait_until(lambda: whole_fragments(os.path.join(app.root, stopped[app][0])) >= 1, timeout=60,
                       what="the recording's first fragment")
        for app in (waited, abandoned):
            [recorder] = recorders(app)
            os.kill(recorder, signal.SIGSTOP)
            stopped[app] += (recorder,)
        time.sleep(0.5)
        last = waited.state()["seq"]
        for app in (waited, abandoned):
            assert app.action({"action": "exit"}).body == b"OK"
        # Longer than the end used to wait; what is queued then takes a few seconds to record.
        time.sleep(11)
        assert waited.process.poll() is None, "the end gave up on a recorder that was only behind"
        name, after, recorder = stopped[waited]
        os.kill(recorder, signal.SIGCONT)
        assert waited.process.wait(timeout=60) == 0
        assert_complete(waited, name, (last - after, 10 ** 9))

        name, after, recorder = stopped[abandoned]
        assert abandoned.process.wait(timeout=60) == 0
        said = abandoned.process.stderr.read().decode()
        assert ("tetap dalam bentuk terfragmentasi (tetap bisa diputar): " +
                os.path.join(abandoned.root, name)) in said, said
        os.kill(recorder, signal.SIGCONT)
        wait_until(lambda: gone(recorder), timeout=60, what="the recorder to end")
        # Its group orphaned while it was stopped, the recorder got SIGHUP with its SIGCONT and
        # may have ended within a fragment: the file plays up to its last whole one.
        assert decodable_frames(os.path.join(abandoned.root, name)) >= 25



def test_copies_left_by_an_end_during_finishing_are_removed_at_start():
    app = Kelvra()

    folder = os.path.join(app.root, "recordings")
    os.makedirs(folder)
    files = ["Kelvra-20260101-120000.mp4", "Kelvra-20260101-120000.mp4.part",  # a copy cut short
             "Kelvra-20260101-130000.mp4.part",  # no recording beside it: not ours to judge
             "catatan.part"]
    for name in files:
        with open(os.path.join(folder, name), "wb") as f:
            f.write(b"x")
    with app:
        assert sorted(os.listdir(folder)) == sorted(files[:1] + files[2:])


def test_ctrl_c_to_the_whole_group_finishes_the_recording():

    """Ctrl+C in a terminal, or a service manager that signals the whole group: SIGINT reaches
    every process of the program's group. Its tools have groups of their own, so only the program
    gets it and ends them in order: status 0, and the recording is an ordinary MP4 with every
    picture published."""
    with Kelvra(preexec=os.setsid) as app:  # a session and a group of its own, as in a terminal
        assert start(app).status == 200
        app.wait_state(lambda s: s["live"], timeout=60, what="live")
        name, before, after = recording_on(app)
        app.wait_state(lambda s: s["seq"] >= after + 50, what="two seconds of recording")
        last = app.state()["seq"]
        os.killpg(app.process.pid, signal.SIGINT)
        assert app.process.wait(timeout=60) == 0
        for recorder in recorders_of(app.root):
            wait_until(lambda: gone(recorder), timeout=60, what="the recorder to finish the file")
        assert_complete(app, name, (last - after, 10 ** 9))


def recorders_of(root):

    """Recorders still running for the base folder `root` (after the program has gone)."""
    found = subprocess.run(["pgrep", "-f", os.path.join(root, "recordings")],
                           capture_output=True, text=True).stdout.split()
    return [int(pid) for pid in found]


def decodable_frames(path):
    """How many pictures FFmpeg decodes from `path` (it must read the file without an error)."""
    counted = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                              "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path],
                             capture_output=True, text=True, timeout=120)
    assert counted.returncode == 0, counted.stderr
    return int(counted.stdout.strip().rstrip(","))


def whole_fragments(path):
    """How many fragments (a "moof" and its "mdat") of a fragmented MP4 are wholly on the disk."""
    size = os.path.getsize(path)
    whole, offset = 0, 0
    with open(path, "rb") as f:
        while offset + 8 <= size:
            f.seek(offset)
            header = f.read(8)
            length = int.from_bytes(header[:4], "big")
            if length < 8 or offset + length > size:
                break
            if header[4:8] == b"mdat":
                whole += 1
            offset += length
    return whole


def test_a_killed_recorder_leaves_a_file_that_plays_up_to_its_end():
    # Killed, the recorder writes no index; the fragmented file plays all the same, up to its
    # last fragment (two seconds each).
    with Kelvra() as app:
        assert start(app).status == 200
        app.wait_state(lambda s: s["live"], timeout=60, what="live")
        name, before, after = recording_on(app)
        path = os.path.join(app.root, name)
        # Ten seconds of the recording on the disk: five whole fragments.
        wait_until(lambda: whole_fragments(path) >= 5, timeout=120, what="ten seconds in the file")
        [recorder] = recorders(app)
        os.kill(recorder, signal.SIGKILL)
        app.wait_state(lambda s: not s["recording"], timeout=30, what="the recording's end")
        assert "moof" in mp4_boxes(path)
        assert decodable_frames(path) >= 5 * 50


# --- the disk -------------------------------------------------------------------------------

def test_a_full_disk_leaves_what_fitted_and_says_so(app):
    folder = os.path.join(app.root, "recordings")
    os.makedirs(folder)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=3m", "tmpfs", folder],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip("cannot mount a small tmpfs here: " + mounted.stderr)
    try:
        assert start(app).status == 200
        app.wait_state(lambda s: s["live"], timeout=60, what="live")
        name, _, _ = recording_on(app)
        # FFmpeg's own words, and ours: the recording ended.
        state = app.wait_state(lambda s: "No space left on device" in s["log"] and not s["recording"],
                               timeout=90, what="the full disk in the log")
        assert state["log"].count("\nRekaman berhenti: ") == 1, state["log"]
        assert state["live"] and state["running"]
        # What fitted plays.
        path = os.path.join(app.root, name)
        wait_until(lambda: not recorders(app), timeout=60, what="the recorder's end")
        assert decodable_frames(path) >= 25
    finally:
        app.action({"action": "stop"})
        wait_until(lambda: not recorders(app), timeout=60, what="the recorder's end")
        subprocess.run(["umount", "-l", folder])


# --- the finishing copy ----------------------------------------------------------------------

KEPT = " tetap dalam bentuk terfragmentasi (tetap bisa diputar): "

# What the finishing copy does (see doubles/finishing_ffmpeg.py), what ends the recording, and
# what the one line in the log must say (None: the copy takes the recording's place).
FINISHING_COPIES = [
    ("real", "rec_stop", None),
    ("no_index", "rec_stop", ["salinan tidak lengkap: no moov box"]),
    ("fewer_pictures", "rec_stop", ["salinan tidak lengkap: track 1 (vide): "]),
    # Ended with the whole run: the copy runs after the run, and its line still reaches the
    # run's log.
    ("exit_1", "stop", ["salinan FFmpeg gagal (exit status 1)"]),
    # The real FFmpeg on a disk with a little less room than the recording takes: without
    # -xerror it exits 0 and leaves a copy without an index.
    ("fill_disk", "rec_stop", ["salinan FFmpeg gagal (exit status 1): ", "No space left on device"]),
    ("refuse_rename", "rec_stop", ["berkas tidak dapat diganti"]),
]


def video_packets(path):
    probed = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0",
                             "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", path],
                            capture_output=True, text=True, timeout=120)
    assert probed.returncode == 0, probed.stderr
    return int(probed.stdout.strip())


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


@pytest.mark.parametrize("copy,end,reasons", FINISHING_COPIES, ids=[row[0] for row in FINISHING_COPIES])
def test_the_finishing_copy_takes_the_recordings_place_only_when_it_is_whole(app, copy, end, reasons):
    folder = os.path.join(app.root, "recordings")
    os.makedirs(folder)
    snapshot = os.path.join(app.root, "as-found.mp4")  # beside the recordings, never on their disk
    app.install_tool("ffmpeg", os.path.join(DOUBLES, "finishing_ffmpeg.py"))
    set_plan(app, "ffmpeg", {"ffmpeg": shutil.which("ffmpeg"), "snapshot": snapshot, "copy": copy})
    mounted = False
    if copy == "fill_disk":
        made = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", folder],
                              capture_output=True, text=True)
        if made.returncode != 0:
            pytest.skip("cannot mount a small tmpfs for the recordings here: " + made.stderr.strip())
        mounted = True
    if copy == "refuse_rename":
        probe = os.path.join(folder, "probe")
        open(probe, "w").close()
        refused = subprocess.run(["chattr", "+i", probe], capture_output=True, text=True)
        subprocess.run(["chattr", "-i", probe], capture_output=True)
        os.remove(probe)
        if refused.returncode != 0:
            pytest.skip("cannot make a file immutable here: " + refused.stderr.strip())
    path = None
    try:
        assert start(app).status == 200
        app.wait_state(lambda s: s["live"], timeout=60, what="live")
        name, before, after = recording_on(app)
        path = os.path.join(app.root, name)
        app.wait_state(lambda s: s["seq"] >= after + 50, what="two seconds of recording")
        [recorder] = recorders(app)
        last_before = app.state()["seq"]
        assert app.action({"action": end}).status == 200
        last_after = app.state()["seq"]
        pictures = (last_before - after, last_after - before)
        if reasons is None:
            wait_until(lambda: gone(recorder), timeout=60, what="the recorder to finish the file")
            assert_complete(app, name, pictures)
            assert video_packets(path) == video_packets(snapshot)
            assert KEPT not in app.state()["log"]
            return
        # One line says that the recording stays as it was, and why.
        line_start = "\nRekaman " + os.path.basename(name) + KEPT
        log = app.wait_state(lambda s: line_start in s["log"], timeout=120, what="the line in the log")["log"]
        assert log.count(line_start) == 1 and log.count(KEPT) == 1, log
        line = log.split(line_start)[1].split("\n")[0]
        for reason in reasons:
            assert reason in line, line
        # The copy is gone, and the recording is byte for byte what the copy found: fragmented,
        # and it plays with every picture.
        assert not os.path.exists(path + ".part")
        assert digest(path) == digest(snapshot)
        assert "moof" in mp4_boxes(path)
        assert_complete(app, name, pictures, ordinary=False)
    finally:
        if copy == "refuse_rename" and path and os.path.exists(path):
            subprocess.run(["chattr", "-i", path], capture_output=True)
        app.action({"action": "stop"})
        wait_until(lambda: not recorders(app), timeout=60, what="the recorder's end")
        if mounted:
            subprocess.run(["umount", "-l", folder])


def test_an_unwritable_recordings_folder_ends_the_recording_and_the_run_goes_on(app):
    # The tests run as root, for whom permissions are no obstacle: a file where the folder
    # should be stops the recorder from creating its file all the same.
    blocker = os.path.join(app.root, "recordings")
    with open(blocker, "w") as f:
        f.write("not a folder")
    assert start(app).status == 200
    app.wait_state(lambda s: s["live"], timeout=60, what="live")
    name, _, _ = recording_on(app)
    assert name.startswith("recordings/Kelvra-")
    state = app.wait_state(lambda s: not s["recording"], timeout=60, what="the recording's end")
    assert state["recFile"] == name
    # The log says why, in the recorder's words and ours.
    assert "Not a directory" in state["log"], state["log"]
    assert state["log"].count("\nRekaman berhenti: perekam FFmpeg berhenti") == 1, state["log"]
    state = app.wait_state(lambda s: s["seq"] > state["seq"] + 25, what="the live picture going on")
    assert (state["running"], state["live"], state["status"]) == (True, True, "Video diterima")
    with open(blocker) as f:
        assert f.read() == "not a folder"

    # Once the folder can be made, the next recording works.
    os.remove(blocker)
    name, before, after = recording_on(app)
    app.wait_state(lambda s: s["seq"] >= after + 25, what="a second of recording")
    [recorder] = recorders(app)
    last_before = app.state()["seq"]
    assert app.action({"action": "rec_stop"}).json() == {"file": name}
    last_after = app.state()["seq"]
    wait_until(lambda: gone(recorder), timeout=60, what="the recorder to finish the file")
    assert_complete(app, name, (last_before - after, last_after - before))
