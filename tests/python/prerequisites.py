"""A test that needs what a machine may lack (a peer program such as the S3
server, a right such as mounting a tmpfs) skips without it where a developer
runs it; where everything is installed and granted (CI, through ./dev test),
ORVIK_REQUIRE_PREREQUISITES=1 turns the same lack into a failure, as for the
C++ tests (tests/support/MissingPrerequisite.h)."""

import os

import pytest


def skip_without_prerequisite(reason):
    """Skips the test, or fails it where prerequisites are required."""
    if os.environ.get("ORVIK_REQUIRE_PREREQUISITES") == "1":
        pytest.fail("a prerequisite is missing (ORVIK_REQUIRE_PREREQUISITES=1): " + reason, pytrace=False)
    pytest.skip(reason)
