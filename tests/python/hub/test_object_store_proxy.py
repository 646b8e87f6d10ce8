"""The daemon's "proxy" setting on the hub-backed kelsum, with a real HTTP
proxy (tinyproxy) in front of s3rver: a daemon linked with the setting
writes its blocks through the proxy, whose log shows the writes; linked
again over the same directories with the setting removed, its writes go
straight to the object store and the proxy sees none of them. Each write
is read back by a daemon without the setting, which reaches the blocks only
once they are in the bucket."""

import os
import uuid

from daemons import DaemonProcess, RemoteError, wait_until
from tinyproxy import TinyProxy

# A new block reaches the bucket and another daemon within a few
# synchronisation cycles.
SEEN_DEADLINE = 60


def reads_whole(process, path, data):
    try:
        return process.read_file(path) == data
    except RemoteError:
        return False


def test_blocks_go_through_the_proxy_while_the_setting_names_it(daemon_processes, peers, tmp_path):
    proxy = TinyProxy(tmp_path / "proxy")
    try:
        s3 = f"http://{peers.s3_endpoint}/"
        reader = daemon_processes("reader").start_linked()
        a = daemon_processes("a")
        a.settings["proxy"] = proxy.uri
        a.start_linked()
        directory = "/proxy-" + uuid.uuid4().hex[:8]
        a.fs("create_dir", directory)
        first = os.urandom(300 * 1024)
        a.write_file(directory + "/first", first)
        a.fs("sync_all")
        wait_until(lambda: reads_whole(reader, directory + "/first", first), "the reader reads the first file",
                   deadline=SEEN_DEADLINE)
        through = proxy.requests(s3)
        assert any(request.startswith("PUT ") for request in through), proxy.log()[-4000:]
        a.close()

        # The same daemon, its setting removed.
        settings = dict(a.settings)
        del settings["proxy"]
        again = DaemonProcess(settings, peers.token, peers, "a-again").start_linked()
        try:
            second = os.urandom(300 * 1024)
            again.write_file(directory + "/second", second)
            again.fs("sync_all")
            wait_until(lambda: reads_whole(reader, directory + "/second", second),
                       "the reader reads the second file", deadline=SEEN_DEADLINE)
            assert again.read_file(directory + "/first") == first
            assert proxy.requests(s3) == through, proxy.log()[-4000:]
        finally:
            again.close()
    finally:
        proxy.stop()
