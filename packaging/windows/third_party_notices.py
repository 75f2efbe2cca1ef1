#!/usr/bin/env python3
"""Writes THIRD-PARTY-NOTICES.txt for the Windows release: the licence texts of what kelvra.exe
is linked with, taken from the copyright files of the Debian packages that installed it.

The libraries are found the way the linker finds them (the cross compiler names the files it
links), and each file's package is asked of dpkg, so the notices follow the toolchain that
actually built the program. Standard library only; the text gets Windows line ends.

Usage: third_party_notices.py CXX_COMPILER BOOST_INCLUDE_DIR OUTPUT
"""

import os
import re
import subprocess
import sys

COMMON_LICENSES = "/usr/share/common-licenses"


def compiler_file(compiler, option):
    """The path of a file the compiler links, e.g. -print-file-name=libstdc++.a."""
    done = subprocess.run([compiler, option], capture_output=True, text=True, check=True)
    path = done.stdout.strip()
    if not os.path.isabs(path):
        sys.exit("%s %s: the compiler does not know the file (%r)" % (compiler, option, path))
    return os.path.realpath(path)


def owning_package(path):
    done = subprocess.run(["dpkg", "-S", path], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit("dpkg -S %s: no package owns it (%s)" % (path, done.stderr.strip()))
    return done.stdout.split(":", 1)[0].strip()


def package_version(package):
    done = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True,
                          check=True)
    return done.stdout.strip()


def read(path):
    with open(path, encoding="utf-8") as text:
        return text.read()


def copyright_text(package):
    path = os.path.join("/usr/share/doc", package, "copyright")
    if not os.path.exists(path):
        sys.exit("%s has no copyright file at %s" % (package, path))
    return read(path)


def dep5_paragraphs(text):
    return [paragraph for paragraph in re.split(r"\n[ \t]*\n", text) if paragraph.strip()]


def boost_extract(text):
    """Boost's copyright file lists every file of the source tree (two megabytes). The
    installed headers all fall under its catch-all paragraph; kept are the header, that
    paragraph, those of Asio and Beast (the libraries the program uses), and the licence."""
    paragraphs = dep5_paragraphs(text)
    kept = [re.sub(r"\nFiles-Excluded:.*", "", paragraphs[0], flags=re.S)]
    wanted_files = (["*"], ["libs/asio/*"], ["libs/beast/*"])
    for paragraph in paragraphs[1:]:
        files = re.match(r"Files:\s*(.*?)\n(?=\S)", paragraph, re.S)
        if (files and files.group(1).split() in wanted_files) or paragraph.startswith("License: BSL-1.0\n"):
            kept.append(paragraph)
    if not any(paragraph.startswith("License: BSL-1.0\n") for paragraph in kept):
        sys.exit("Boost's copyright file has no text of the Boost Software License")
    return "\n\n".join(kept) + "\n"


def main():
    compiler, boost_include, output = sys.argv[1:4]
    gcc_package = owning_package(compiler_file(compiler, "-print-file-name=libstdc++.a"))
    libgcc_package = owning_package(compiler_file(compiler, "-print-libgcc-file-name"))
    crt_package = owning_package(compiler_file(compiler, "-print-file-name=libmingwex.a"))
    pthread_package = owning_package(compiler_file(compiler, "-print-file-name=libwinpthread.a"))
    boost_package = owning_package(os.path.realpath(os.path.join(boost_include, "boost", "version.hpp")))

    sections = []

    def section(title, packages, body):
        names = ", ".join("%s %s" % (package, package_version(package)) for package in dict.fromkeys(packages))
        sections.append((title, "From the Debian package(s) %s.\n\n%s" % (names, body.rstrip("\n") + "\n")))

    # libstdc++ and libgcc come from one GCC build; their copyright files are one text.
    gcc_texts = dict.fromkeys([copyright_text(gcc_package), copyright_text(libgcc_package)])
    section("libstdc++ and libgcc (the GCC runtime libraries): GNU General Public License version 3 "
            "with the GCC Runtime Library Exception, version 3.1",
            [gcc_package, libgcc_package], "\n\n".join(gcc_texts))
    section("The GNU General Public License, version 3 (the licence the GCC section refers to)",
            [owning_package(os.path.join(COMMON_LICENSES, "GPL-3"))], read(os.path.join(COMMON_LICENSES, "GPL-3")))
    crt_texts = dict.fromkeys([copyright_text(crt_package), copyright_text(pthread_package)])
    section("The mingw-w64 runtime and winpthreads (mingw-w64-libraries/winpthreads below)",
            [crt_package, pthread_package], "\n\n".join(crt_texts))
    section("Boost (Asio, Beast and the header-only libraries they use): Boost Software License 1.0",
            [boost_package], boost_extract(copyright_text(boost_package)))

    rule = "=" * 78
    text = ("Kelvra - third-party notices (lisensi pihak ketiga)\n\n"
            "kelvra.exe is statically linked with the following software. Their copyright notices\n"
            "and licence texts follow, as the Debian packages of the build toolchain give them.\n\n")
    text += "".join("%d. %s\n" % (number, title) for number, (title, _) in enumerate(sections, 1))
    for number, (title, body) in enumerate(sections, 1):
        text += "\n%s\n%d. %s\n%s\n\n%s" % (rule, number, title, rule, body)
    with open(output, "w", encoding="utf-8", newline="\r\n") as notices:
        notices.write(text)


if __name__ == "__main__":
    main()
