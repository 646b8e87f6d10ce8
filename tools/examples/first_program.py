"""Links a kelsum with a service account's token, writes a file into it,
reads the file back, removes it and unlinks.

    ORVIK_TOKEN=<service-account token> python3 first_program.py settings.json <kelsum name>

settings.json holds the daemon's settings, every value a text, such as
{"webservice.url": "https://api.orvik.io/api", "configPath": "/var/lib/app/orvik"}."""
import json
import os
import sys

import orvik_native


def main(settings_file, kelsum_name):
    with open(settings_file) as stream:
        settings = json.load(stream)
    daemon = orvik_native.Daemon(settings)
    daemon.start()
    try:
        account = daemon.authenticate(os.environ["ORVIK_TOKEN"])
        fs = daemon.link_kelsum(account["workspace_id"], kelsum_name, "", "")
        try:
            if not fs.dir_exists("/reports"):
                fs.create_dir("/reports")
            handle = fs.open("/reports/hello.txt", "w")
            try:
                fs.write(handle, b"hello, kelsum\n")
            finally:
                fs.close(handle)
            handle = fs.open("/reports/hello.txt", "r")
            try:
                data = fs.read(handle)
            finally:
                fs.close(handle)
            print(data.decode(), end="")
            fs.delete("/reports/hello.txt")
        finally:
            daemon.unlink_kelsum()
    finally:
        daemon.stop()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
