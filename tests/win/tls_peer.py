#!/usr/bin/env python3
# A TLS server on 127.0.0.1 for the Windows socket tests: tls_peer.py CERT KEY
# MODE [VERSIONS]. Prints its port, then answers every connection's request
# (read up to the empty line) with "HTTP/1.0 200 OK", an empty line and
# 300000 bytes of a fixed pattern (byte i is i % 251), and ends the session
# with close_notify (MODE "close") or closes the connection without it (MODE
# "cut"); with MODE "sni" the body is the name the client sent in its hello
# (SNI; empty when it sent none), then close_notify; with MODE "reuse" it is
# "resumed" when the handshake took up a session of an earlier connection,
# else "full", then close_notify. Speaks TLS 1.2 and
# later, or with VERSIONS "old" only TLS 1.0 and 1.1, which a client must
# refuse. Ends by itself after 120 seconds.
import socket, ssl, sys, threading

cert, key, mode = sys.argv[1:4]
versions = sys.argv[4] if len(sys.argv) > 4 else ""
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
if versions == "old":
    # OpenSSL's default security level forbids these versions.
    context.set_ciphers("DEFAULT:@SECLEVEL=0")
    context.minimum_version = ssl.TLSVersion.TLSv1
    context.maximum_version = ssl.TLSVersion.TLSv1_1
else:
    context.minimum_version = ssl.TLSVersion.TLSv1_2
context.load_cert_chain(cert, key)
# The handshake runs in the connection's own thread, and so does this call.
seen = threading.local()
def note_server_name(_socket, name, _context):
    seen.name = name or ""
context.sni_callback = note_server_name
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.bind(("127.0.0.1", 0))
listener.listen(8)
listener.settimeout(120)
print(listener.getsockname()[1], flush=True)
body = bytes(i % 251 for i in range(300000))

def serve(raw):
    raw.settimeout(10)
    seen.name = ""
    try:
        tls = context.wrap_socket(raw, server_side=True)
        request = b""
        while b"\r\n\r\n" not in request:
            chunk = tls.recv(4096)
            if not chunk:
                return
            request += chunk
        if mode == "sni":
            answer = seen.name.encode()
        elif mode == "reuse":
            answer = b"resumed" if tls.session_reused else b"full"
        else:
            answer = body
        tls.sendall(b"HTTP/1.0 200 OK\r\n\r\n" + answer)
        if mode in ("close", "sni", "reuse"):
            tls.unwrap()
    except (OSError, ssl.SSLError):
        pass
    finally:
        raw.close()

try:
    while True:
        raw, _ = listener.accept()
        threading.Thread(target=serve, args=(raw,), daemon=True).start()
except OSError:
    pass
