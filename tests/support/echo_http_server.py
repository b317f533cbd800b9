# An HTTP/1.1 server on 127.0.0.1 that answers every request with what it
# received, as a backend for the tests of the fault-injecting proxy.
#
# Usage: python3 echo_http_server.py LIFETIME_SECONDS
#
# Prints "port N" once it listens. Connections are kept alive; bodies are
# read by Content-Length or chunked, and "Expect: 100-continue" is answered.
# Every answer but HEAD's has the body "METHOD TARGET HOST BODY-SIZE
# BODY-SHA256 SEEN" (SEEN: the requests complete so far, this one included);
# GET /bytes/N answers N bytes instead, chunked when the query says
# "chunked". A request whose body is cut off is not counted and gets no
# answer. The server ends by itself after LIFETIME_SECONDS.
import hashlib
import http.server
import os
import sys
import threading

seen = 0
seen_lock = threading.Lock()


class EchoHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0"))
        data = self.rfile.read(length)
        return data if len(data) == length else None

    def answer(self):
        global seen
        data = self.body()
        if data is None:  # cut off: not a request
            self.close_connection = True
            return
        with seen_lock:
            seen += 1
            count = seen
        path, _, query = self.path.partition("?")
        if self.command == "GET" and path.startswith("/bytes/"):
            payload = bytes(i % 251 for i in range(int(path[len("/bytes/"):])))
            self.send_response(200)
            if query == "chunked":
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                for at in range(0, len(payload), 7000):
                    piece = payload[at:at + 7000]
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.write(b"0\r\n\r\n")
                return
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)
            return
        text = "%s %s %s %d %s %d\n" % (self.command, self.path, self.headers.get("Host", "-"), len(data),
                                         hashlib.sha256(data).hexdigest(), count)
        self.send_response(200)
        self.send_header("Content-Length", str(len(text)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(text.encode())

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = answer


class QuietServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # the tests reset connections on purpose


def main():
    server = QuietServer(("127.0.0.1", 0), EchoHandler)
    deadline = threading.Timer(float(sys.argv[1]), os._exit, [0])
    deadline.daemon = True
    deadline.start()
    print("port", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
