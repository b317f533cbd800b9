# Serves a directory over HTTP on 127.0.0.1 for the end-to-end tests.
#
# Usage: python3 delaying_http_server.py DIRECTORY DELAY_SECONDS LIFETIME_SECONDS
#
# Prints "port N" once it listens. Every request but one for an InRelease
# file first waits DELAY_SECONDS, and only then looks the file up: a client
# fetches the indexes seconds after it read the Release that names them, as
# over a slow link. The server ends by itself after LIFETIME_SECONDS, should
# the test that started it not end it.
import functools
import http.server
import os
import sys
import threading
import time


class DelayingHandler(http.server.SimpleHTTPRequestHandler):
    delay = 0.0

    def wait(self):
        if not self.path.split("?", 1)[0].endswith("/InRelease"):
            time.sleep(self.delay)

    def do_GET(self):
        self.wait()
        super().do_GET()

    def do_HEAD(self):
        self.wait()
        super().do_HEAD()


def main():
    directory, delay, lifetime = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
    DelayingHandler.delay = delay
    handler = functools.partial(DelayingHandler, directory=directory)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    deadline = threading.Timer(lifetime, os._exit, [0])
    deadline.daemon = True
    deadline.start()
    print("port", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
