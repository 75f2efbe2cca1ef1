#!/usr/bin/python3
"""The Windows release file: what Kelvra-<version>-windows-x64.zip holds, its texts, kelvra.exe
unpacked from it started under Wine with the FFmpeg stand-in, and the resources of that
kelvra.exe read back as Windows reads them (icon, version details, manifest).

Usage: release_test.py BUILD_WIN_FOLDER   (run.sh builds the release target and sets up Wine)
"""

import os
import re
import shutil
import struct
import subprocess
import sys
import xml.etree.ElementTree as ElementTree
import zipfile
import zlib

from wine_kelvra import Kelvra, check

BUILD = os.path.abspath(sys.argv[1])
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FAKE = os.path.join(BUILD, "tests", "windows", "fake_ffmpeg.exe")
# Where a user's browser saves downloads, with a space and a non-ASCII letter in the name.
DOWNLOADS = os.path.join(BUILD, "wine-release", "Unduhan \u00dc")
FOLDER = os.path.join(DOWNLOADS, "Kelvra")

FILES = ["Kelvra/BACA-SAYA.txt", "Kelvra/Setup-FFmpeg.bat", "Kelvra/THIRD-PARTY-NOTICES.txt",
         "Kelvra/kelvra.exe", "Kelvra/tools/README.txt"]
TEXTS = [name for name in FILES if not name.endswith(".exe")]

# What a pilot needs from the quick start, and the words that carry it.
QUICK_START = [
    ("what to unpack where", ["C:\\Kelvra", "Program Files"]),
    ("the FFmpeg step", ["Setup-FFmpeg.bat", "tools"]),
    ("the RTMP address the control page shows", ["rtmp://<alamat IP PC>:1935/live/dji"]),
    ("the firewall question", ["Firewall", "ffmpeg.exe", "jaringan pribadi", "1935"]),
    ("where recordings go", ["recordings", "kelvra.exe"]),
    ("how to end the program", ['"Tutup aplikasi"']),
]

# Each licence the notices must carry, by a line of its own text.
LICENCES = [
    ("GCC Runtime Library Exception", "GCC RUNTIME LIBRARY EXCEPTION"),
    ("its version", "Version 3.1, 31 March 2009"),
    ("GNU GPL version 3", "Version 3, 29 June 2007"),
    ("mingw-w64 runtime", "Upstream-Name: mingw-w64"),
    ("winpthreads", "mingw-w64-libraries/winpthreads/*"),
    ("Boost Software License", "Boost Software License - Version 1.0 - August 17th, 2003"),
]

MANIFEST = "urn:schemas-microsoft-com:asm.v1"
MANIFEST_V3 = "urn:schemas-microsoft-com:asm.v3"
COMPATIBILITY = "urn:schemas-microsoft-com:compatibility.v1"
WINDOWS_SETTINGS = "http://schemas.microsoft.com/SMI/2016/WindowsSettings"
SUPPORTED_OS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # Windows 7
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # Windows 8
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # Windows 8.1
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # Windows 10 and 11
}
ICON_SIZES = [16, 24, 32, 48, 64, 256]


def project_version():
    with open(os.path.join(BUILD, "CMakeCache.txt"), encoding="utf-8") as cache:
        return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.+)$", cache.read(), re.M).group(1)


def machine_paths():
    """Folders of this machine that a file handed out must not name."""
    return ["/work/", "/home/", "/root/", "/tmp/", BUILD, SOURCE]


def unpack(zip_path):
    shutil.rmtree(os.path.dirname(DOWNLOADS), ignore_errors=True)
    os.makedirs(DOWNLOADS)
    with zipfile.ZipFile(zip_path) as archive:
        check(archive.testzip() is None, "a damaged member in the zip")
        names = archive.namelist()
        archive.extractall(DOWNLOADS)
    files = sorted(name for name in names if not name.endswith("/"))
    folders = sorted(name for name in names if name.endswith("/"))
    check(files == FILES, "zip files: %r" % files)
    check(folders in ([], ["Kelvra/", "Kelvra/tools/"]), "zip folders: %r" % folders)


def check_texts(version):
    for name in TEXTS:
        with open(os.path.join(DOWNLOADS, name), "rb") as text_file:
            data = text_file.read()
        check(data.endswith(b"\r\n") and data.count(b"\n") == data.count(b"\r\n")
              and data.count(b"\r") == data.count(b"\r\n"), "%s needs Windows line ends only" % name)
        text = data.decode("utf-8")
        for path in machine_paths():
            check(path not in text, "%s names %s" % (name, path))
        check("@" + "PROJECT_VERSION@" not in text, "%s was not configured" % name)

    with open(os.path.join(FOLDER, "BACA-SAYA.txt"), encoding="utf-8") as quick_start:
        text = quick_start.read().replace("\r\n", "\n")
    check(text.startswith("Kelvra %s " % version), "the quick start names another version")
    for what, words in QUICK_START:
        for word in words:
            check(word in text, "the quick start lacks %s (%r)" % (what, word))
    # The address form is the one the control page builds for its copy buttons.
    with open(os.path.join(SOURCE, "assets", "index.html"), encoding="utf-8") as page:
        page_form = re.search(r'"rtmp://" \+ ip \+ "([^"]+)"', page.read()).group(1)
    check("rtmp://<alamat IP PC>" + page_form in text, "the control page shows %r" % page_form)

    with open(os.path.join(FOLDER, "THIRD-PARTY-NOTICES.txt"), encoding="utf-8") as notices:
        text = notices.read().replace("\r\n", "\n")
    for what, line in LICENCES:
        check(line in text, "the notices lack %s (%r)" % (what, line))


def check_executable():
    with open(os.path.join(FOLDER, "kelvra.exe"), "rb") as program:
        data = program.read()
    for path in machine_paths():
        for encoded in (path.encode(), path.encode("utf-16-le")):
            check(encoded not in data, "kelvra.exe names %s" % path)


def resource(kind):
    done = subprocess.run(["wrestool", "-x", "--raw", "-t", str(kind), os.path.join(FOLDER, "kelvra.exe")],
                          capture_output=True, check=True)
    check(done.stdout, "kelvra.exe has no resource of type %d" % kind)
    return done.stdout


def version_node(data, offset):
    """One node of VS_VERSIONINFO: (key, value, children, end). A value of type 1 is text."""
    length, value_length, value_type = struct.unpack_from("<HHH", data, offset)
    end = offset + length
    key_end = offset + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[offset + 6:key_end].decode("utf-16-le")
    position = (key_end + 2 + 3) & ~3
    if value_type == 1:
        value = data[position:position + value_length * 2].decode("utf-16-le").rstrip("\0")
        position += value_length * 2
    else:
        value = data[position:position + value_length]
        position += value_length
    children = []
    position = (position + 3) & ~3
    while position < end:
        child = version_node(data, position)
        children.append(child)
        position = (child[3] + 3) & ~3
    return key, value, children, end


def check_version(version):
    key, fixed, children, _ = version_node(resource(16), 0)
    check(key == "VS_VERSION_INFO", "version resource key %r" % key)
    fields = struct.unpack("<13I", fixed)
    check(fields[0] == 0xFEEF04BD, "no VS_FIXEDFILEINFO")
    numbers = [int(part) for part in version.split(".")] + [0, 0, 0]
    packed = ((numbers[0] << 16) | numbers[1], (numbers[2] << 16) | numbers[3])
    check(fields[2:4] == packed and fields[4:6] == packed, "fixed versions %r" % (fields[2:6],))
    check(fields[9] == 1, "file type %d is not an application" % fields[9])

    blocks = {child[0]: child for child in children}
    tables = blocks["StringFileInfo"][2]
    check(len(tables) == 1, "string tables: %r" % [table[0] for table in tables])
    strings = {name: value for name, value, _, _ in tables[0][2]}
    dotted = ".".join(str(number) for number in numbers[:4])
    expected = {"FileVersion": dotted, "ProductVersion": version, "ProductName": "Kelvra",
                "OriginalFilename": "kelvra.exe", "InternalName": "kelvra"}
    for name, value in expected.items():
        check(strings.get(name) == value, "%s is %r, not %r" % (name, strings.get(name), value))
    for name in ("FileDescription", "CompanyName", "LegalCopyright"):
        check(strings.get(name), "no %s" % name)
    # Windows looks up the strings under the language and code page that Translation names.
    translation = blocks["VarFileInfo"][2][0]
    language, code_page = struct.unpack("<HH", translation[1])
    check(tables[0][0].lower() == "%04x%04x" % (language, code_page), "Translation does not name the table")
    print("version details:", ", ".join("%s=%r" % item for item in sorted(strings.items())))


def decode_png(data):
    """(width, height, RGBA rows) of an 8-bit RGBA PNG."""
    check(data.startswith(b"\x89PNG\r\n\x1a\n"), "not a PNG")
    position, compressed = 8, b""
    while position < len(data):
        length, kind = struct.unpack_from(">I4s", data, position)
        body = data[position + 8:position + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack_from(">IIBB", body)
            check((depth, colour) == (8, 6), "PNG is not 8-bit RGBA")
        elif kind == b"IDAT":
            compressed += body
        position += 12 + length
    raw = zlib.decompress(compressed)
    stride, rows, previous = width * 4, [], bytearray(width * 4)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        row = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = row[i - 4] if i >= 4 else 0
            up = previous[i]
            up_left = previous[i - 4] if i >= 4 else 0
            if kind == 1:
                row[i] = (row[i] + left) & 0xFF
            elif kind == 2:
                row[i] = (row[i] + up) & 0xFF
            elif kind == 3:
                row[i] = (row[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                guess = left + up - up_left
                distances = (abs(guess - left), abs(guess - up), abs(guess - up_left))
                row[i] = (row[i] + (left, up, up_left)[distances.index(min(distances))]) & 0xFF
        rows.append(bytes(row))
        previous = row
    return width, height, rows


def check_icon():
    work = os.path.join(os.path.dirname(DOWNLOADS), "icon")
    os.makedirs(work)
    icon_file = os.path.join(work, "kelvra.ico")
    # Without --raw, wrestool puts the icon group and its images together into one .ico file.
    with open(icon_file, "wb") as icon:
        subprocess.run(["wrestool", "-x", "-t", "14", os.path.join(FOLDER, "kelvra.exe")], stdout=icon,
                       check=True)
    listing = subprocess.run(["icotool", "-l", icon_file], capture_output=True, text=True, check=True).stdout
    entries = [(int(width), int(height), int(depth))
               for width, height, depth in re.findall(r"--width=(\d+) --height=(\d+) --bit-depth=(\d+)", listing)]
    check(entries == [(size, size, 32) for size in ICON_SIZES], "icon entries: %r" % entries)
    subprocess.run(["icotool", "-x", "-o", work, icon_file], check=True)

    with open(os.path.join(SOURCE, "assets", "icon.png"), "rb") as png:
        width, height, picture = decode_png(png.read())
    transparent = bytes(4)
    for size in ICON_SIZES:
        [name] = [name for name in os.listdir(work) if name.endswith("_%dx%dx32.png" % (size, size))]
        with open(os.path.join(work, name), "rb") as png:
            side, side_too, rows = decode_png(png.read())
        check((side, side_too) == (size, size), "icon %d is %dx%d" % (size, side, side_too))
        middle = rows[size // 2][size // 2 * 4:size // 2 * 4 + 4]
        corners = [rows[y][x * 4:x * 4 + 4] for y in (0, size - 1) for x in (0, size - 1)]
        check(middle[3] == 255 and corners == [transparent] * 4, "icon %d: not the picture on a clear ground" % size)
        if size == width:
            # The largest is the picture itself, centred (whole rows) on a transparent square.
            top = (size - height) // 2
            check(rows[top:top + height] == picture, "the 256 icon is not assets/icon.png")
            blank = bytes(4 * size)
            check(set(rows[:top] + rows[top + height:]) == {blank}, "the 256 icon has more than the picture")
    print("icon sizes:", ", ".join("%dx%d" % (size, size) for size in ICON_SIZES))


def check_manifest():
    text = resource(24).decode("utf-8")
    root = ElementTree.fromstring(text)
    check(root.tag == "{%s}assembly" % MANIFEST, "manifest root %r" % root.tag)
    levels = [element.get("level") for element in root.iter("{%s}requestedExecutionLevel" % MANIFEST_V3)]
    check(levels == ["asInvoker"], "execution levels %r" % levels)
    systems = {element.get("Id") for element in root.iter("{%s}supportedOS" % COMPATIBILITY)}
    check(systems == SUPPORTED_OS, "supportedOS %r" % systems)
    long_paths = [element.text for element in root.iter("{%s}longPathAware" % WINDOWS_SETTINGS)]
    check(long_paths == ["true"], "longPathAware %r" % long_paths)
    # The program calls the wide functions: a UTF-8 ANSI code page would change nothing but
    # what other code in the process sees.
    check("activeCodePage" not in text, "the manifest sets an ANSI code page")


def run_unpacked(version):
    tools = os.path.join(FOLDER, "tools")
    shutil.copy(FAKE, os.path.join(tools, "ffmpeg.exe"))
    with open(os.path.join(tools, "ffmpeg.config"), "w", encoding="utf-8") as config:
        config.write("frames=-1\ninterval_ms=40\n")
    # Started as a user starts it: from its folder, which is its base (no DJI_ROOT).
    with Kelvra(os.path.join(FOLDER, "kelvra.exe"), {"DJI_ROOT": "", "KELVRA_UPDATE_URL": ""}) as kelvra:
        state = kelvra.state()
        check(state["ffmpeg"] is True and state["version"] == version, "first state: %r" % state)
        status, headers, body = kelvra.request("GET", "/")
        check(status == 200 and headers.get("Content-Type", "").startswith("text/html")
              and "Tutup aplikasi".encode() in body, "control page: %r" % ((status, headers),))
        kelvra.start_demo()
        kelvra.exit()


def main():
    for tool in ("wrestool", "icotool"):
        check(shutil.which(tool), "%s not found: install the Debian package icoutils" % tool)
    version = project_version()
    zip_path = os.path.join(BUILD, "Kelvra-%s-windows-x64.zip" % version)
    check(os.path.exists(zip_path), "no %s: build the release target" % zip_path)
    unpack(zip_path)
    check_texts(version)
    check_executable()
    check_version(version)
    check_icon()
    check_manifest()
    run_unpacked(version)
    print("release test passed:", os.path.basename(zip_path))


if __name__ == "__main__":
    main()
