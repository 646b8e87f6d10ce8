"""A request to a daemon's local REST API, as a local program sends one."""

import http.client
import urllib.parse


def rest(settings, method, path, parameters=(), timeout=120):
    """The status and body text of `method` `path` on the daemon of
    `settings` ("restEndpoint", "restSecret"), with `parameters` (pairs) in
    the query."""
    host, port = settings["restEndpoint"].split(":")
    connection = http.client.HTTPConnection(host, int(port), timeout=timeout)
    try:
        connection.request(method, f"{path}?{urllib.parse.urlencode(list(parameters))}",
                           headers={"Authorization": "Bearer " + settings["restSecret"]})
        answer = connection.getresponse()
        return answer.status, answer.read().decode(errors="replace")
    finally:
        connection.close()
