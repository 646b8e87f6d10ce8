"""A linked object that the bucket later holds shorter than when it was
linked, as when another program overwrites it: the file's layout still has
its first size, and a read of the cut part fails. It never hands on bytes it
did not read, such as another file's that the daemon read before. The
object's bytes are the user's own, not sealed by the kelsum's keys; an
object linked through a data store also has its checksum recorded, one
linked by its URL only its size."""

import random

import pytest

import orvik_native
from kelsum_files import read_all
from kelsum_peers import BUCKET

# Larger than one block of the pipeline, so that the read goes through the
# pooled buffers more than once; the cut takes the tail of the last one.
SIZE = 3 * (1 << 20) + 4321
CUT = 1000
# How the objects are linked: through a data store, or by a URL of s3rver,
# which serves the bucket's objects to anyone.
LINKS = ["data store", "url"]


@pytest.fixture
def daemon(hub_settings, peers):
    created = orvik_native.Daemon(hub_settings)
    created.start()
    created.authenticate(peers.token)
    yield created
    if created.is_running():
        created.stop()


@pytest.mark.parametrize("link", LINKS)
def test_an_object_cut_short_in_the_bucket_reads_as_an_error_never_as_other_bytes(daemon, peers, s3_objects, link):
    fs = daemon.link_kelsum(peers.workspace_id, "hub", "", "")
    connect = daemon.get_connect()
    connect.add_data_store("cut", "AKIAORVIKTESTKEY0001", "orvikS3cretKeyForTests/0123456789abcdefXY", "projects",
                           "us-east-1", "http://" + peers.s3_endpoint)
    chance = random.Random(20261231)
    other = chance.randbytes(SIZE)
    whole = chance.randbytes(SIZE)
    for name, data in (("other", other), ("cut", whole)):
        key = f"external/{name}-{link.replace(' ', '-')}.bin"
        s3_objects(key, data)
        if link == "url":
            connect.link_http_file(f"/{name}.bin", f"http://{peers.s3_endpoint}/{BUCKET}/{key}", SIZE)
        else:
            connect.link_file(f"/{name}.bin", "cut", key)
    assert fs.get_entry("/cut.bin")["size"] == SIZE
    try:
        # Another file's bytes pass through the pooled buffers first.
        assert read_all(fs, "/other.bin") == other
        s3_objects(key, whole[:-CUT])
        handle = fs.open("/cut.bin", "rb")
        try:
            try:
                got = fs.read(handle, SIZE, 0)
            except (OSError, RuntimeError):
                got = None
            # Whatever a read answers is bytes the object holds there; the
            # cut part has none, so the read fails.
            assert got is None, ("read as other bytes" if got != whole[:len(got)] else
                                 f"read as {len(got)} bytes")
        finally:
            fs.close(handle)
    finally:
        for path in ("/other.bin", "/cut.bin"):
            connect.unlink_file(path)
        connect.remove_data_store("cut")
        # The next case's daemon links the same kelsum afresh, and this
        # daemon's local store goes with the test: what it undid must be at
        # the hub before it stops, which pushes nothing by itself.
        fs.sync_all()
