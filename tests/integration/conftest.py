import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from kelvra import Kelvra  # noqa: E402


@pytest.fixture(scope="session")
def sample_jpeg(tmp_path_factory):
    """A real baseline JPEG of 320×240 made by FFmpeg."""
    path = str(tmp_path_factory.mktemp("media") / "sample.jpg")
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240",
                    "-frames:v", "1", "-q:v", "5", "-y", path], check=True)
    return path


@pytest.fixture
def app():
    """A fresh program with its own base folder; FFmpeg comes from PATH unless a test puts a
    double into root/tools."""
    with Kelvra() as running:
        yield running
