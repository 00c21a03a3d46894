#!/usr/bin/env python3
"""Local HTTPS stand-in for the cloud storage API and its OAuth 2.0 token endpoints.

It checks what the real service checks: the JWT-bearer assertion (header, claims and RS256
signature against the test service account's public key), the refresh-token grant's
fields, the bearer token of every API request, the MD5 digest of uploaded content. It
pages object listings, deletes, answers metadata with "size" as a string, serves media
with an X-Goog-Hash header and runs resumable uploads. Each step can be told to fail.

    gcs_standin.py certs DIR   makes a CA, a server certificate for 127.0.0.1 and a
                               service-account key in DIR
    gcs_standin.py serve DIR   serves on a free loopback port, written to DIR/port

Control (plain JSON over the same HTTPS port, loopback only):
    POST /_ctl/config    merges a JSON object into the settings (see DEFAULTS)
    POST /_ctl/reset     forgets objects, requests, tokens and settings
    GET  /_ctl/requests  the requests seen so far (method, path, query, headers, body)
    GET  /_ctl/count?path=P&method=M   how many requests of method M had a path beginning P
    GET  /_ctl/request?path=P&method=M&n=I&field=F   one field (method, path, raw_path, query,
                         body or header:NAME) of the I-th such request (negative: from the end)
    PUT  /_ctl/object?name=N   stores an object with the request body as content
    GET  /_ctl/object?name=N   an object's content (404 when missing)
    GET  /_ctl/objects         the stored object names
"""

import base64
import datetime
import hashlib
import http.server
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse
import zlib

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.x509.oid import NameOID

SCOPE = "https://www.googleapis.com/auth/devstorage.full_control"
JWT_GRANT = "urn:ietf:params:oauth:grant-type:jwt-bearer"

DEFAULTS = {
    "email": "svc@test-project.iam.gserviceaccount.com",
    "client_id": "client-1.apps.example",
    "client_secret": "s3cret&=+ x",
    "refresh_token": "1//refresh+tok/en=",
    "bucket": "bucket-1",
    # step -> {"status": code, "skip": n}: let n requests of the step pass, then answer
    # every further one with the status. Steps: token, refresh, list, meta, media, delete,
    # upload_start, upload_put.
    "fail": {},
    "page_token_last": False,  # put nextPageToken after "items"
    "page_body": None,         # replace every listing page body with this text
    "hash_mode": "good",       # good | bad | md5first | none
    "meta_body": None,         # replace the metadata answer body with this text
    "location": None,          # upload start answers with this Location
    "no_location": False,      # upload start answers without a Location
    "put_status": None,        # upload data answers with this status after storing
    "corrupt_put": False,      # flip the first received byte of upload data (as if damaged)
    "access_token_body": None, # replace the token answer body with this text
}


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class State:
    def __init__(self, directory):
        self.lock = threading.Lock()
        with open(os.path.join(directory, "sa.pub.pem"), "rb") as f:
            self.pubkey = serialization.load_pem_public_key(f.read())
        self.reset()

    def reset(self):
        self.cfg = json.loads(json.dumps(DEFAULTS))
        self.objects = {}
        self.requests = []
        self.tokens = set()
        self.sessions = {}
        self.counts = {}
        self.serial = 0

    def should_fail(self, step):
        """The status to fail this request of `step` with, or None."""
        n = self.counts.get(step, 0)
        self.counts[step] = n + 1
        rule = self.cfg["fail"].get(step)
        if not rule:
            return None
        if n < rule.get("skip", 0):
            return None
        return rule["status"]

    def new_token(self):
        self.serial += 1
        token = "ya29.standin-%d" % self.serial
        self.tokens.add(token)
        return token


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "standin/1"

    def log_message(self, fmt, *args):
        pass

    # ---- plumbing ----

    def _read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def _send(self, status, body=b"", headers=None, ctype="application/json; charset=UTF-8"):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        for k, v in (headers or []):
            self.send_header(k, v)
        if body or status not in (204, 304):
            self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)

    def _json(self, status, obj):
        self._send(status, json.dumps(obj))

    def _error(self, status, message):
        self._json(status, {"error": {"code": status, "message": message}})

    def _record(self, body):
        u = urllib.parse.urlsplit(self.path)
        entry = {
            "method": self.command,
            "path": u.path,
            "raw_path": self.path,
            "query": u.query,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body.decode("latin-1"),
        }
        with self.state.lock:
            self.state.requests.append(entry)

    def _bearer_ok(self):
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("Bearer "):
            return False
        with self.state.lock:
            return auth[len("Bearer "):] in self.state.tokens

    @property
    def state(self):
        return self.server.state

    # ---- dispatch ----

    def _dispatch(self):
        body = self._read_body()
        u = urllib.parse.urlsplit(self.path)
        path = u.path
        query = urllib.parse.parse_qs(u.query, keep_blank_values=True)
        if path.startswith("/_ctl/"):
            return self._control(path, query, body)
        self._record(body)
        parts = path.split("/")
        if self.command == "POST" and path == "/token":
            return self._token_jwt(body)
        if self.command == "POST" and path == "/o/oauth2/token":
            return self._token_refresh(body)
        # /upload/storage/v1/b/<bucket>/o
        if path.startswith("/upload/storage/v1/b/") and len(parts) == 7 and parts[6] == "o":
            if self.command == "POST" and query.get("uploadType") == ["resumable"] \
                    and "upload_id" not in query:
                return self._upload_start(urllib.parse.unquote(parts[5]), body)
            if self.command == "PUT" and "upload_id" in query:
                return self._upload_put(query["upload_id"][0], body)
        if path.startswith("/storage/v1/b/") and len(parts) >= 6 and parts[5] == "o":
            bucket = urllib.parse.unquote(parts[4])
            if len(parts) == 6 and self.command == "GET":
                return self._list(bucket, query)
            if len(parts) == 7:
                name = urllib.parse.unquote(parts[6])
                if self.command == "GET" and query.get("alt") == ["media"]:
                    return self._media(bucket, name)
                if self.command == "GET":
                    return self._meta(bucket, name)
                if self.command == "DELETE":
                    return self._delete(bucket, name)
        self._error(404, "Not Found")

    do_GET = do_POST = do_PUT = do_DELETE = _dispatch

    # ---- control ----

    def _control(self, path, query, body):
        st = self.state
        with st.lock:
            if path == "/_ctl/config" and self.command == "POST":
                st.cfg.update(json.loads(body or b"{}"))
                return self._json(200, st.cfg)
            if path == "/_ctl/reset" and self.command == "POST":
                st.reset()
                return self._json(200, {})
            if path == "/_ctl/requests":
                return self._json(200, st.requests)
            if path in ("/_ctl/count", "/_ctl/request"):
                method = query.get("method", [None])[0]
                prefix = query.get("path", [""])[0]
                seen = [r for r in st.requests
                        if r["path"].startswith(prefix) and (method is None or r["method"] == method)]
                if path == "/_ctl/count":
                    return self._send(200, str(len(seen)), ctype="text/plain")
                try:
                    r = seen[int(query.get("n", ["-1"])[0])]
                except IndexError:
                    return self._error(404, "No such request")
                field = query.get("field", ["body"])[0]
                if field.startswith("header:"):
                    value = r["headers"].get(field[7:].lower())
                    if value is None:
                        return self._error(404, "No such header")
                else:
                    value = r[field]
                return self._send(200, value.encode("latin-1"), ctype="text/plain")
            if path == "/_ctl/objects":
                return self._json(200, sorted(st.objects))
            if path == "/_ctl/object":
                name = query.get("name", [""])[0]
                if self.command == "PUT":
                    st.objects[name] = body
                    return self._json(200, {})
                if name in st.objects:
                    return self._send(200, st.objects[name], ctype="application/octet-stream")
                return self._error(404, "No such object")
        self._error(404, "Not Found")

    # ---- token endpoints ----

    def _token_answer(self):
        st = self.state
        with st.lock:
            if st.cfg["access_token_body"] is not None:
                return self._send(200, st.cfg["access_token_body"])
            token = st.new_token()
        self._json(200, {"access_token": token, "expires_in": 3599, "token_type": "Bearer"})

    def _token_jwt(self, body):
        with self.state.lock:
            failure = self.state.should_fail("token")
        if failure:
            return self._json(failure, {"error": "invalid_grant", "error_description": "told to fail"})
        form = urllib.parse.parse_qs(body.decode(), keep_blank_values=True)
        if form.get("grant_type") != [JWT_GRANT] or len(form.get("assertion", [])) != 1:
            return self._json(400, {"error": "unsupported_grant_type"})
        try:
            head, claims, sig = form["assertion"][0].split(".")
            header = json.loads(b64url_decode(head))
            claim = json.loads(b64url_decode(claims))
            signature = b64url_decode(sig)
        except Exception as e:  # noqa: BLE001 - any malformed assertion is a 400
            return self._json(400, {"error": "invalid_grant", "error_description": "malformed: %s" % e})
        if header != {"alg": "RS256", "typ": "JWT"}:
            return self._json(400, {"error": "invalid_grant", "error_description": "bad header"})
        try:
            self.state.pubkey.verify(signature, ("%s.%s" % (head, claims)).encode(),
                                     padding.PKCS1v15(), hashes.SHA256())
        except Exception:  # noqa: BLE001
            return self._json(400, {"error": "invalid_grant", "error_description": "Invalid JWT Signature."})
        now = int(time.time())
        with self.state.lock:
            email = self.state.cfg["email"]
        aud = "https://127.0.0.1:%d/token" % self.server.server_address[1]
        problems = []
        if claim.get("iss") != email:
            problems.append("iss")
        if claim.get("scope") != SCOPE:
            problems.append("scope")
        if claim.get("aud") != aud:
            problems.append("aud")
        iat, exp = claim.get("iat"), claim.get("exp")
        if not isinstance(iat, int) or abs(iat - now) > 300:
            problems.append("iat")
        if not isinstance(exp, int) or not isinstance(iat, int) or exp - iat != 3600:
            problems.append("exp")
        if problems:
            return self._json(400, {"error": "invalid_grant", "error_description": "bad " + ",".join(problems)})
        self._token_answer()

    def _token_refresh(self, body):
        with self.state.lock:
            failure = self.state.should_fail("refresh")
            cfg = dict(self.state.cfg)
        if failure:
            return self._json(failure, {"error": "invalid_grant", "error_description": "told to fail"})
        form = urllib.parse.parse_qs(body.decode(), keep_blank_values=True)
        want = {"refresh_token": cfg["refresh_token"], "client_id": cfg["client_id"],
                "client_secret": cfg["client_secret"], "grant_type": "refresh_token"}
        for key, value in want.items():
            if form.get(key) != [value]:
                return self._json(400, {"error": "invalid_grant", "error_description": "bad " + key})
        self._token_answer()

    # ---- storage API ----

    def _api_guard(self, step, bucket=None):
        """Checks failure injection, the bearer token and the bucket; True when answered."""
        with self.state.lock:
            failure = self.state.should_fail(step)
            want_bucket = self.state.cfg["bucket"]
        if failure:
            self._error(failure, "told to fail")
            return True
        if not self._bearer_ok():
            self._error(401, "Invalid Credentials")
            return True
        if bucket is not None and bucket != want_bucket:
            self._error(404, "The specified bucket does not exist.")
            return True
        return False

    def _resource(self, bucket, name, data):
        return {"kind": "storage#object", "id": "%s/%s/1" % (bucket, name), "name": name,
                "bucket": bucket, "size": str(len(data)),
                "md5Hash": base64.b64encode(hashlib.md5(data).digest()).decode(),
                "contentType": "application/gzip"}

    def _list(self, bucket, query):
        if self._api_guard("list", bucket):
            return
        try:
            page_size = int(query.get("maxResults", ["1000"])[0])
        except ValueError:
            return self._error(400, "bad maxResults")
        prefix = query.get("prefix", [""])[0]
        start = query.get("pageToken", [""])[0]
        with self.state.lock:
            if self.state.cfg["page_body"] is not None:
                return self._send(200, self.state.cfg["page_body"])
            names = sorted(n for n in self.state.objects if n.startswith(prefix) and n > start)
            page = names[:page_size]
            items = [self._resource(bucket, n, self.state.objects[n]) for n in page]
            token_last = self.state.cfg["page_token_last"]
        more = len(names) > page_size
        # Members in the order the real API writes them, unless told otherwise.
        members = [("kind", json.dumps("storage#objects"))]
        if more and not token_last:
            members.append(("nextPageToken", json.dumps(page[-1])))
        if items:
            members.append(("items", json.dumps(items, indent=1)))
        if more and token_last:
            members.append(("nextPageToken", json.dumps(page[-1])))
        self._send(200, "{\n" + ",\n".join('"%s": %s' % m for m in members) + "\n}\n")

    def _meta(self, bucket, name):
        if self._api_guard("meta", bucket):
            return
        with self.state.lock:
            data = self.state.objects.get(name)
            body = self.state.cfg["meta_body"]
        if data is None:
            return self._error(404, "No such object: %s/%s" % (bucket, name))
        if body is not None:
            return self._send(200, body)
        self._json(200, self._resource(bucket, name, data))

    def _media(self, bucket, name):
        if self._api_guard("media", bucket):
            return
        with self.state.lock:
            data = self.state.objects.get(name)
            mode = self.state.cfg["hash_mode"]
        if data is None:
            return self._error(404, "No such object: %s/%s" % (bucket, name))
        md5 = base64.b64encode(hashlib.md5(data).digest()).decode()
        if mode == "bad":
            md5 = base64.b64encode(hashlib.md5(data + b"x").digest()).decode()
        crc = base64.b64encode(zlib.crc32(data).to_bytes(4, "big")).decode()
        headers = []
        if mode == "md5first":
            headers.append(("X-Goog-Hash", "md5=%s,crc32c=%s" % (md5, crc)))
        elif mode != "none":
            headers.append(("X-Goog-Hash", "crc32c=%s,md5=%s" % (crc, md5)))
        self._send(200, data, headers, ctype="application/octet-stream")

    def _delete(self, bucket, name):
        if self._api_guard("delete", bucket):
            return
        with self.state.lock:
            found = self.state.objects.pop(name, None)
        if found is None:
            return self._error(404, "No such object: %s/%s" % (bucket, name))
        self._send(204)

    def _upload_start(self, bucket, body):
        if self._api_guard("upload_start", bucket):
            return
        try:
            meta = json.loads(body)
            name = meta["name"]
            md5 = meta["md5Hash"]
            size = int(self.headers["X-Upload-Content-Length"])
        except Exception as e:  # noqa: BLE001
            return self._error(400, "bad upload start: %s" % e)
        if len(body) != int(self.headers.get("Content-Length", -1)):
            return self._error(400, "Content-Length differs from the body")
        with self.state.lock:
            self.state.serial += 1
            upload_id = "up%d" % self.state.serial
            self.state.sessions[upload_id] = (bucket, name, md5, size)
            location = self.state.cfg["location"]
            no_location = self.state.cfg["no_location"]
        if location is None:
            location = "https://127.0.0.1:%d/upload/storage/v1/b/%s/o?uploadType=resumable&upload_id=%s" % (
                self.server.server_address[1], urllib.parse.quote(bucket, safe=""), upload_id)
        headers = [] if no_location else [("Location", location)]
        self._send(200, b"", headers)

    def _upload_put(self, upload_id, body):
        with self.state.lock:
            failure = self.state.should_fail("upload_put")
            session = self.state.sessions.pop(upload_id, None)
            put_status = self.state.cfg["put_status"]
            if self.state.cfg["corrupt_put"] and body:
                body = bytes([body[0] ^ 0xFF]) + body[1:]
        if failure:
            return self._error(failure, "told to fail")
        if session is None:
            return self._error(404, "No such upload")
        bucket, name, md5, size = session
        if len(body) != size:
            return self._error(400, "size differs from X-Upload-Content-Length")
        got = base64.b64encode(hashlib.md5(body).digest()).decode()
        if got != md5:
            return self._error(400, "Provided MD5 hash \"%s\" doesn't match calculated MD5 hash \"%s\"." % (md5, got))
        with self.state.lock:
            self.state.objects[name] = body
        self._json(put_status or 200, self._resource(bucket, name, body))


def make_certs(directory):
    os.makedirs(directory, exist_ok=True)
    now = datetime.datetime.now(datetime.timezone.utc)

    def write_key(path, key):
        with open(path, "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))

    ca_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Halvesta test CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(hours=1))
          .not_valid_after(now + datetime.timedelta(days=2))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    import ipaddress
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
            .issuer_name(ca_name).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                           critical=False)
            .sign(ca_key, hashes.SHA256()))
    with open(os.path.join(directory, "ca.pem"), "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    with open(os.path.join(directory, "server.pem"), "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    write_key(os.path.join(directory, "server.key"), key)
    sa = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    write_key(os.path.join(directory, "sa.pem"), sa)
    with open(os.path.join(directory, "sa.pub.pem"), "wb") as f:
        f.write(sa.public_key().public_bytes(serialization.Encoding.PEM,
                                             serialization.PublicFormat.SubjectPublicKeyInfo))


def serve(directory):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.state = State(directory)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(directory, "server.pem"), os.path.join(directory, "server.key"))
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    tmp = os.path.join(directory, "port.tmp")
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, os.path.join(directory, "port"))
    server.serve_forever()


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("certs", "serve"):
        sys.stderr.write(__doc__)
        sys.exit(2)
    if sys.argv[1] == "certs":
        make_certs(sys.argv[2])
    else:
        serve(sys.argv[2])
