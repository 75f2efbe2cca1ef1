#!/usr/bin/python3
"""The Windows package folder under Wine: its contents, Setup-FFmpeg.bat with and without
winget (fake_winget.exe stands in for it), and kelvra.exe started from the folder finding the
ffmpeg.exe that the script put into tools.

Usage: package_test.py BUILD_WIN_FOLDER   (run.sh sets up the Wine environment)
"""

import glob
import os
import shutil
import subprocess
import sys

from wine_kelvra import PATIENCE, Kelvra, check, windows_path

BUILD = os.path.abspath(sys.argv[1])
PACKAGE = os.path.join(BUILD, "package")
FAKE_WINGET = os.path.join(BUILD, "tests", "windows", "fake_winget.exe")
WORK = os.path.join(BUILD, "wine-package")
# Where a user might unpack it: a space and a non-ASCII letter in the name.
FOLDER = os.path.join(WORK, "Kelvra \u00dc")
WINGET_FOLDER = os.path.join(WORK, "winget")


def contents(folder):
    found = []
    for parent, folders, files in os.walk(folder):
        for name in folders + files:
            found.append(os.path.relpath(os.path.join(parent, name), folder).replace(os.sep, "/"))
    return sorted(found)


def run_setup(with_winget):
    """Runs Setup-FFmpeg.bat from a fresh copy of the package; returns its console text."""
    shutil.rmtree(FOLDER, ignore_errors=True)
    shutil.copytree(PACKAGE, FOLDER)
    # What an earlier run's winget left in the Wine user's profile.
    for left in glob.glob(os.path.join(os.environ["WINEPREFIX"], "drive_c", "users", "*", "AppData",
                                       "Local", "Microsoft", "WinGet")):
        shutil.rmtree(left)
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    if with_winget:
        env["WINEPATH"] = windows_path(WINGET_FOLDER)
    # "pause" at the end reads a key: standard input is empty.
    done = subprocess.run(["wine", "cmd", "/c", "Setup-FFmpeg.bat"], cwd=FOLDER, env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=PATIENCE)
    text = done.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    expected = 0 if with_winget else 1
    check(done.returncode == expected, "Setup-FFmpeg.bat ended with %d:\n%s" % (done.returncode, text))
    return text


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WINGET_FOLDER)
    shutil.copy(FAKE_WINGET, os.path.join(WINGET_FOLDER, "winget.exe"))

    check(contents(PACKAGE) == ["Setup-FFmpeg.bat", "kelvra.exe", "tools", "tools/README.txt"],
          "package contents: %r" % contents(PACKAGE))
    with open(os.path.join(PACKAGE, "Setup-FFmpeg.bat"), "rb") as script:
        lines = script.read().split(b"\n")
    check(all(line.endswith(b"\r") for line in lines[:-1]), "Setup-FFmpeg.bat needs CRLF line ends")

    # Without winget: the manual copy is explained, nothing lands in tools.
    text = run_setup(with_winget=False)
    check("salin bin\\ffmpeg.exe ke folder" in text, "no manual explanation:\n" + text)
    check(contents(os.path.join(FOLDER, "tools")) == ["README.txt"], "tools after the manual path")

    # With winget: the package's ffmpeg.exe is copied into tools.
    text = run_setup(with_winget=True)
    copied = os.path.join(FOLDER, "tools", "ffmpeg.exe")
    check(os.path.exists(copied), "no tools\\ffmpeg.exe after winget:\n" + text)
    with open(copied, "rb") as program:
        check(program.read() == b"ffmpeg from winget Gyan.FFmpeg", "copied the wrong file")

    # kelvra.exe started from the folder (no DJI_ROOT) takes the folder as its base and finds it.
    with Kelvra(os.path.join(FOLDER, "kelvra.exe"), {"DJI_ROOT": "", "KELVRA_UPDATE_URL": ""}) as kelvra:
        state = kelvra.state()
        check(state["ffmpeg"] is True, "kelvra.exe did not find tools\\ffmpeg.exe: %r" % state)
        kelvra.exit()
    print("package test passed")


if __name__ == "__main__":
    main()
