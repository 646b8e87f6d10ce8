"""Run by test_file_holes.py as a process of its own, so that its memory is
measured alone: links the in-memory kelsum with the settings read as one
JSON line from standard input, leaves holes of the sizes asked for in files
(a one-byte write far past the end, or a larger end of file), reads back
around and inside each hole, and prints one JSON line per case with what it
read and the process's peak resident size."""

import json
import sys

import orvik_native


def peak_rss_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM line in /proc/self/status")


def main():
    job = json.loads(sys.stdin.readline())
    daemon = orvik_native.Daemon(job["settings"])
    daemon.start()
    try:
        daemon.authenticate(job["token"])
        fs = daemon.link_kelsum(job["workspace_id"], "", job["kelsum_id"], "")
        print(json.dumps({"ready": True, "peak_rss": peak_rss_bytes()}), flush=True)
        for number, (how, at) in enumerate(job["cases"]):
            path = "/hole-{}".format(number)
            handle = fs.create(path)
            if how == "write":
                fs.write(handle, b"!", offset=at)
                end = at + 1
            else:
                fs.set_end_of_file_by_handle(handle, at)
                end = at
            size = fs.get_entry(path)["size"]
            before_end = fs.read(handle, 8, end - 4)
            inside = fs.read(handle, 1 << 20, at // 2)
            fs.close(handle)
            print(json.dumps({"size": size, "before_end": before_end.hex(), "inside_zero": inside == bytes(len(inside)),
                              "inside_length": len(inside), "peak_rss": peak_rss_bytes()}), flush=True)
            fs.delete(path)
    finally:
        daemon.stop()


if __name__ == "__main__":
    main()
