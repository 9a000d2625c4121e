#!/usr/bin/python3
"""HTTPS file servers on 127.0.0.1 for the Windows tests, which cannot build a TLS server of their own.

  tls_servers.py serve PORT_FILE CERT KEY FOLDER   serves FOLDER; writes the port to PORT_FILE
  tls_servers.py root-reg CA_CERT OUT.reg          a .reg file that puts CA_CERT into the Wine
                                                   prefix's store of trusted root authorities
"""

import functools
import hashlib
import http.server
import os
import ssl
import struct
import sys


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve(port_file, cert, key, folder):
    handler = functools.partial(QuietHandler, directory=folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    # The port file appears whole.
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


def root_reg(ca_cert, out):
    with open(ca_cert) as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    # A certificate in a registry store: property records (id, 1, length, data); 32 holds the
    # encoded certificate. The key is the certificate's SHA-1 thumbprint.
    blob = struct.pack("<III", 32, 1, len(der)) + der
    key = "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\"
    key += hashlib.sha1(der).hexdigest().upper()
    with open(out, "w") as f:
        f.write("REGEDIT4\n\n[%s]\n\"Blob\"=hex:%s\n" % (key, ",".join("%02x" % b for b in blob)))


if __name__ == "__main__":
    if len(sys.argv) == 6 and sys.argv[1] == "serve":
        serve(*sys.argv[2:])
    elif len(sys.argv) == 4 and sys.argv[1] == "root-reg":
        root_reg(*sys.argv[2:])
    else:
        sys.exit(__doc__)
