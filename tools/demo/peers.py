"""The peers a program of the module needs, on this machine alone: s3rver,
the hub for tests and the web service for tests on 127.0.0.1, with a kelsum
initialised on them (or, with --memory, the web service alone, whose login
the in-memory kelsum needs). Prints a settings file, the service account's
token and the command that runs the README's program against them, then
serves until Ctrl-C (or SIGTERM), which stops every process it started."""

import argparse
import json
import os
import shlex
import signal
import subprocess
import sys
import tempfile

HUB_TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "python", "hub")
sys.path.insert(0, os.path.abspath(HUB_TESTS))

import kelsum_peers  # noqa: E402  (the peers as the module's tests run them)

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
PROGRAM = os.path.join(ROOT, "tools", "examples", "first_program.py")


def write_settings(directory, settings, token):
    """The settings file and the token file, readable by their owner only."""
    os.makedirs(directory, exist_ok=True)
    paths = {}
    for name, text in (("settings.json", json.dumps(settings, indent=2) + "\n"), ("token", token + "\n")):
        path = os.path.join(directory, name)
        descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(descriptor, "w") as stream:
            stream.write(text)
        paths[name] = path
    return paths["settings.json"], paths["token"]


def announce(settings_file, token, kelsum, ca_file, module_dir):
    print("Settings file: " + settings_file)
    print("Token: " + token)
    print("Kelsum: " + kelsum)
    print("CA file: " + ca_file)
    print("Run the README's program against them (another terminal):")
    print("  SSL_CERT_FILE=%s ORVIK_TOKEN=%s PYTHONPATH=%s python3 %s %s %s" % (
        shlex.quote(ca_file), shlex.quote(token), shlex.quote(module_dir), shlex.quote(PROGRAM),
        shlex.quote(settings_file), shlex.quote(kelsum)))
    print("Ctrl-C stops them all.", flush=True)


def serve_until_stopped(announcement):
    """Prints `announcement` (a function) and returns at Ctrl-C or SIGTERM.
    Both stop the peers from the moment the announcement says so: a Ctrl-C
    sent right after "Ctrl-C stops them all." must not be ignored."""
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        announcement()
        while True:
            signal.pause()
    except KeyboardInterrupt:
        pass
    # The peers are being stopped: a second Ctrl-C must not leave them running.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    print("Stopping the peers.", flush=True)


def run_hub(arguments, directory):
    programs = kelsum_peers.Programs(arguments.hub, arguments.webservice, arguments.kelsum_init,
                                     arguments.s3rver_launcher)
    with kelsum_peers.running_kelsum(os.path.join(directory, "peers"), programs) as peers:
        print("s3rver: 127.0.0.1 port %s, bucket %s" % (peers.s3_endpoint.split(":")[1], peers.bucket))
        print("Hub: 127.0.0.1 port %d" % peers.hub_port)
        print("Web service: " + peers.web_url)
        settings = kelsum_peers.daemon_settings(peers, os.path.join(directory, "daemon"))
        settings_file, _ = write_settings(directory, settings, peers.token)
        serve_until_stopped(lambda: announce(settings_file, peers.token, kelsum_peers.KELSUM,
                                             os.environ["SSL_CERT_FILE"], arguments.module_dir))


def run_memory(arguments, directory):
    service = subprocess.Popen([arguments.webservice], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        info = json.loads(kelsum_peers.wait_for_line(service, r"^\{.*\}$", "the web service for tests").group(0))
        print("Web service: " + info["url"])
        settings = {
            "memfs": "true",
            "webservice.url": info["url"],
            "configPath": os.path.join(directory, "daemon", "config"),
            "rootPath": os.path.join(directory, "daemon", "root"),
            "portFinderEndpoint": "127.0.0.1:0",
            "restEndpoint": "127.0.0.1",
        }
        settings_file, _ = write_settings(directory, settings, info["token"])
        serve_until_stopped(lambda: announce(settings_file, info["token"], info["kelsumName"], info["caFile"],
                                             arguments.module_dir))
    finally:
        service.stdin.close()
        if service.wait(timeout=60) != 0:
            raise kelsum_peers.PeerFailure("the web service for tests ended with status %d" % service.returncode)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--webservice", required=True, help="the web service for tests program")
    parser.add_argument("--hub", help="the hub for tests program")
    parser.add_argument("--kelsum-init", help="the program that initialises a kelsum as its first client")
    parser.add_argument("--s3rver-launcher", help="tests/support/s3rver/run.js")
    parser.add_argument("--module-dir", default=os.path.join(ROOT, "build", "python"),
                        help="the folder of the built module, for the command printed")
    parser.add_argument("--memory", action="store_true", help="the web service alone, for the in-memory kelsum")
    parser.add_argument("--dir", help="the folder of the peers' state and the settings (a new one by default)")
    arguments = parser.parse_args()
    if not arguments.memory and not (arguments.hub and arguments.kelsum_init and arguments.s3rver_launcher):
        parser.error("--hub, --kelsum-init and --s3rver-launcher are needed unless --memory")
    directory = os.path.abspath(arguments.dir or tempfile.mkdtemp(prefix="orvik-peers-"))
    # The peers ignore the Ctrl-C that the terminal sends the whole group:
    # this script stops them, each told in turn, and sees each end cleanly.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        if arguments.memory:
            run_memory(arguments, directory)
        else:
            run_hub(arguments, directory)
    except kelsum_peers.PeerFailure as failure:
        print("peers: %s" % failure, file=sys.stderr)
        return 1
    print("Stopped. The peers' state stays in " + directory, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
