"""The check before every view of the route group: Host names (DNS
rebinding), cross-site state changes, and what a refusal leaves behind;
restarts that cannot be stormed; updates that fail without saving."""

import http.client
import json
import os
import re
import shutil
import stat
import subprocess
import threading
import time
import types
import uuid

import pytest

import routes.opsdeck as opsdeck
from conftest import (PROFILES, SLOW, LiveServer, Recorder, environ_of, http as request_json, listening_pids, process_gone,
                      run_python, stop_process, wait_for)

TOKEN = "ghp_guardtest_0123456789"
REFUSED_CROSS = {"ok": False, "error": "cross-origin request refused"}

# (Host header, allowed, host named in the refusal; None: Werkzeug answers 400 itself)
HOSTS = [
    ("localhost", True, None), ("LocalHost:8765", True, None), ("localhost.", True, None),
    ("localhost:", True, None), ("ide.localhost:1", True, None), ("127.0.0.1", True, None),
    ("127.0.0.1:8765", True, None), ("10.20.30.40:80", True, None), ("127.0.0.1.", True, None),
    ("[::1]", True, None), ("[::1]:8765", True, None), ("[::ffff:127.0.0.1]:80", True, None),
    ("[2001:DB8::1]", True, None), ("[1:2:3:4:5:6:7:8]", True, None), ("[::]", True, None),
    ("attacker.example:8765", False, "attacker.example"), ("Attacker.Example.", False, "attacker.example"),
    ("localhost.attacker.example", False, "localhost.attacker.example"),
    ("notlocalhost", False, "notlocalhost"), ("127.0.0.1.nip.io", False, "127.0.0.1.nip.io"),
    ("localhost..", False, None), ("127.1", False, "127.1"), ("0177.0.0.1", False, "0177.0.0.1"),
    ("256.0.0.1", False, "256.0.0.1"), ("1.2.3.4.5", False, "1.2.3.4.5"),
    # Malformed headers are named as sent.
    ("", False, ""), ("::1", False, "::1"), ("[::1", False, "[::1"), ("[::1]x", False, "[::1]x"),
    ("[1:2:3:4:5:6:7:8:9]", False, "[1:2:3:4:5:6:7:8:9]"), ("[1::2::3]", False, "[1::2::3]"),
    ("[fe80::1%25eth0]", False, "[fe80::1%25eth0]"), ("[evil.example]", False, "[evil.example]"),
    ("user@localhost", False, "user@localhost"), ("localhost%2e", False, "localhost%2e"),
    ("localhost:80:80", False, "localhost:80:80"), ("localhost:123456", False, "localhost:123456"),
    ("localhost:8a", False, "localhost:8a"), ("localhost,evil.example", False, "localhost,evil.example"),
    ("localhost/x", False, "localhost/x"), ("l\u00f4calhost", False, "l\u00f4calhost"),
]


@pytest.fixture
def saved(host):
    host.save_config({"github_token": TOKEN})
    with open(host.CONFIG_FILE, "rb") as f:
        return f.read()


# Werkzeug's test client cannot even build these; the live table sends them.
CLIENT_HOSTS = [h for h in HOSTS if h[0] not in ("[1:2:3:4:5:6:7:8:9]", "[1::2::3]")]


@pytest.mark.parametrize("header,allowed,named", CLIENT_HOSTS, ids=[repr(h[0]) for h in CLIENT_HOSTS])
def test_host_header(client, host, saved, header, allowed, named):
    for method, path in (("GET", "/api/config"), ("POST", "/api/config")):
        resp = client.open(path, method=method, json={"github_token": "x"} if method == "POST" else None,
                           environ_overrides={"HTTP_HOST": header})
        if allowed:
            assert resp.status_code == 200
            continue
        if named is None:
            assert resp.status_code == 400
        else:
            assert (resp.status_code, resp.get_json()) == (
                403, {"ok": False, "error": f"host not allowed: {named}"})
        assert TOKEN not in resp.get_data(as_text=True)
        with open(host.CONFIG_FILE, "rb") as f:
            assert f.read() == saved  # the view never ran


def test_names_the_host_allows(client, host, monkeypatch, capsys):
    loads = []
    real_load = host.load_config
    monkeypatch.setattr(host, "load_config", lambda: loads.append(1) or real_load())
    monkeypatch.setattr(opsdeck, "HOST", "MyBox.Lan.")
    status = lambda name: client.get("/api/health", headers={"Host": name}).status_code  # noqa: E731
    # Local names and HOST never read the configuration.
    assert [status(n) for n in ("localhost", "[::1]", "mybox.lan:8765", "MYBOX.LAN")] == [200] * 4
    assert loads == []

    host.save_config({"allowed_hosts": ["IDE.example.", 7, "other.example:8765"]})
    assert [status(n) for n in ("ide.example", "Ide.Example.:80", "x.ide.example", "other.example")] == [
        200, 200, 403, 403]
    assert len(loads) == 4
    # HOST is looked up at each request.
    monkeypatch.setattr(opsdeck, "HOST", "")
    assert status("mybox.lan") == 403

    # A configuration that cannot serve as a list allows nothing, and says nothing.
    secret_file = f'{{"github_token": "{TOKEN}", "allowed_hosts": ["ide.example"'
    for damage in ({"allowed_hosts": "ide.example"}, {"allowed_hosts": {"ide.example": 1}}, [1], secret_file):
        with open(host.CONFIG_FILE, "w") as f:
            f.write(damage if isinstance(damage, str) else json.dumps(damage))
        resp = client.get("/api/config", headers={"Host": "ide.example"})
        assert resp.get_json() == {"ok": False, "error": "host not allowed: ide.example"}
    monkeypatch.setattr(host, "load_config", lambda: 1 / 0)
    assert status("ide.example") == 403
    out = capsys.readouterr()
    assert TOKEN not in out.out + out.err and "Traceback" not in out.out + out.err


def test_one_warning_per_refused_name(client, capsys):
    first, second = (f"w{uuid.uuid4().hex[:8]}.example" for _ in range(2))
    for name in (first, first.upper() + ".:81", second, first, second + ":1"):
        assert client.get("/api/health", headers={"Host": name}).status_code == 403
    lines = capsys.readouterr().out.splitlines()
    assert [line for line in lines if "[guard]" in line] == [
        f"[guard] warning: host not allowed: '{n}' (list it in allowed_hosts to serve this name)"
        for n in (first, second)]


def test_warnings_are_bounded():
    result = run_python(
        "import zetadesk_server\n"
        "c = zetadesk_server.create_app().test_client()\n"
        "codes = {c.get('/api/health', headers={'Host': f'n{i}.example'}).status_code for i in range(300)}\n"
        "print(codes)\n")
    lines = result.stdout.splitlines()
    assert lines[-1] == "{403}"
    assert len([line for line in lines if line.startswith("[guard] warning")]) == 256


# (request headers, served) for state-changing requests with Host "localhost:8765".
ORIGINS = [
    ({}, True),
    ({"Sec-Fetch-Site": "same-origin"}, True), ({"Sec-Fetch-Site": "none"}, True),
    ({"Sec-Fetch-Site": "same-site"}, False), ({"Sec-Fetch-Site": "cross-site"}, False),
    ({"Sec-Fetch-Site": "Same-Origin"}, False), ({"Sec-Fetch-Site": ""}, False),
    ({"Sec-Fetch-Site": "same-origin", "Origin": "http://evil.example"}, True),
    ({"Sec-Fetch-Site": "cross-site", "Origin": "http://localhost:8765"}, False),
    ({"Origin": "http://localhost:8765"}, True), ({"Origin": "http://LOCALHOST.:8765"}, True),
    ({"Origin": "https://localhost:8765"}, True),
    ({"Origin": "http://localhost"}, False), ({"Origin": "http://localhost:8766"}, False),
    ({"Origin": "http://127.0.0.1:8765"}, False), ({"Origin": "http://evil.example:8765"}, False),
    ({"Origin": "null"}, False), ({"Origin": ""}, False), ({"Origin": "localhost:8765"}, False),
    ({"Origin": "http://user@localhost:8765"}, False), ({"Origin": "http://localhost:8765/"}, False),
    ({"Origin": "http://localhost%3a8765"}, False), ({"Origin": "file://"}, False),
]


@pytest.mark.parametrize("headers,served", ORIGINS, ids=[repr(h) for h, _ in ORIGINS])
def test_state_changes_from_other_origins(client, host, saved, headers, served):
    headers = {"Host": "localhost:8765", **headers}
    resp = client.post("/api/config", json={"github_token": "changed"}, headers=headers)
    assert resp.status_code == (200 if served else 403)
    with open(host.CONFIG_FILE, "rb") as f:
        assert (f.read() == saved) is not served
    if not served:
        assert resp.get_json() == REFUSED_CROSS
        # Reading is not a state change: the same browser request may read.
        for method in ("GET", "HEAD", "OPTIONS"):
            assert client.open("/api/health", method=method, headers=headers).status_code == 200


@pytest.mark.parametrize("host_header,origin,served", [
    ("localhost", "http://localhost:80", True), ("localhost:80", "http://localhost", True),
    ("localhost:443", "https://localhost", True), ("localhost:443", "http://localhost", False),
    ("[::1]:8765", "http://[::1]:8765", True), ("[::1]:8765", "http://[0::1]:8765", False),
])
def test_origin_default_ports_and_ipv6(client, host_header, origin, served):
    resp = client.post("/api/server/logs", json={"count": 1}, headers={"Host": host_header, "Origin": origin})
    assert resp.status_code == (200 if served else 403)


def raw_request(server, method, path, headers, body=None, auth=True):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    headers = {**server.auth, **headers} if auth else headers
    try:
        conn.putrequest(method, path, skip_host="Host" in headers, skip_accept_encoding=True)
        for name, value in headers.items():
            conn.putheader(name, value)
        data = json.dumps(body).encode() if body is not None else b""
        if body is not None:
            conn.putheader("Content-Type", "application/json")
        conn.putheader("Content-Length", str(len(data)))
        conn.endheaders(data)
        resp = conn.getresponse()
        return resp.status, resp.read().decode("latin-1")
    finally:
        conn.close()


@pytest.fixture
def live(live_server):
    """A live server with a saved token (the server reads its configuration at each request)."""
    with open(os.path.join(live_server.config_dir, "config.json"), "w") as f:
        json.dump({"github_token": TOKEN}, f)
    return live_server


def test_live_server_refusals_change_nothing(live):
    config = os.path.join(live.config_dir, "config.json")
    with open(config, "rb") as f:
        before = f.read()
    pid = request_json("GET", live.url + "/api/server/status")[1]["pid"]
    local = f"127.0.0.1:{live.port}"
    # (headers, may read, may change state)
    cases = [({"Host": h}, ok, ok) for h, ok, named in HOSTS if h.isascii() and (ok or named)] + [
        ({"Host": local, **headers}, True, served) for headers, served in ORIGINS
        if headers.get("Origin") != "" and "localhost" not in headers.get("Origin", "")] + [
        ({"Host": local, "Origin": f"http://{local}"}, True, True),
        ({"Host": local, "Origin": "http://localhost:1"}, True, False)]
    for headers, may_read, may_change in cases:
        status, body = raw_request(live, "GET", "/api/config", headers)
        assert (status, TOKEN in body) == ((200, True) if may_read else (403, False)), headers
        if may_change:
            continue  # a served restart or update is the other tests' business
        for path in ("/api/server/restart", "/api/config"):
            status, body = raw_request(live, "POST", path, headers, {"github_token": "new"})
            assert status == 403 and TOKEN not in body, (headers, path, body)
    time.sleep(1.0)  # a restart that slipped through would have ended the process by now
    assert live.proc.poll() is None
    assert request_json("GET", live.url + "/api/server/status")[1]["pid"] == pid
    with open(config, "rb") as f:
        assert f.read() == before
    with open(live.log_path if os.path.exists(live.log_path) else os.devnull, encoding="utf-8") as f:
        assert TOKEN not in f.read()


def server_processes(config_dir):
    """Pids of zetadesk_server.py processes that serve this configuration directory."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if b"zetadesk_server.py" not in f.read():
                    continue
            if environ_of(entry).get("ZETADESK_CONFIG_DIR") == config_dir and not process_gone(int(entry)):
                found.append(int(entry))
        except (FileNotFoundError, ProcessLookupError, PermissionError, NotADirectoryError):
            continue
    return found


def successor_of(server, old_pid):
    pid = wait_for(lambda: [p for p in listening_pids(server.log_path) if p != old_pid], timeout=SLOW)[-1]
    wait_for(lambda: request_json("GET", server.url + "/api/server/status", timeout=2)[1]["pid"] == pid,
             timeout=SLOW)
    return pid


def test_six_restarts_at_once_start_one_successor(live):
    old_pid = live.proc.pid
    barrier = threading.Barrier(6)
    answers = []

    def restart():
        barrier.wait(timeout=10)
        answers.append(request_json("POST", live.url + "/api/server/restart"))

    threads = [threading.Thread(target=restart) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    successor = None
    try:
        assert sorted(status for status, _ in answers) == [200] + [409] * 5
        assert [body for status, body in answers if status == 409] == [
            {"ok": False, "error": "restart already in progress"}] * 5
        assert live.proc.wait(timeout=SLOW) == 0  # once the successor has taken over
        successor = successor_of(live, old_pid)
        time.sleep(1.0)  # any second successor would be retrying the port by now
        assert server_processes(live.config_dir) == [successor]
        for name in ("server.log", "restart_marker.json"):
            assert stat.S_IMODE(os.stat(os.path.join(live.config_dir, name)).st_mode) == 0o600
    finally:
        stop_process(successor)


def test_bad_workspace_is_not_saved_and_a_restart_still_works(live, tmp_path):
    afile = tmp_path / "plain-file"
    afile.write_text("x")
    config = os.path.join(live.config_dir, "config.json")
    with open(config, "rb") as f:
        before = f.read()
    status, answer = request_json("POST", live.url + "/api/config", {"workspace": str(afile)})
    assert status == 500 and answer["ok"] is False and TOKEN not in json.dumps(answer)
    with open(config, "rb") as f:
        assert f.read() == before
    successor = None
    try:
        assert request_json("POST", live.url + "/api/server/restart")[0] == 200
        assert live.proc.wait(timeout=SLOW) == 0  # once the successor has taken over
        successor = successor_of(live, live.proc.pid)
        assert request_json("GET", live.url + "/api/config")[1] == {"github_token": TOKEN}
    finally:
        stop_process(successor)


@pytest.fixture
def dying_successor(host, monkeypatch, tmp_path):
    """Restarts in-process whose successor exits at once with status 3."""
    server_dir = tmp_path / "server"
    server_dir.mkdir()
    (server_dir / "zetadesk_server.py").write_text("import sys\nsys.exit(3)\n")
    monkeypatch.setattr(opsdeck, "SERVER_DIR", str(server_dir))
    recorder = Recorder()
    monkeypatch.setattr(opsdeck, "threading", recorder)
    real_popen = subprocess.Popen

    def popen(*args, **kwargs):
        child = real_popen(*args, **kwargs)
        child.wait(10)  # dead before the exit thread looks
        return child

    monkeypatch.setattr(opsdeck, "subprocess", types.SimpleNamespace(Popen=popen, STDOUT=subprocess.STDOUT))
    return recorder


def test_dead_successor_keeps_this_server(client, host, dying_successor, capsys):
    old_mask = os.umask(0o022)
    try:
        assert client.post("/api/server/restart").status_code == 200
    finally:
        os.umask(old_mask)
    for name in ("server.log", "restart_marker.json"):
        assert stat.S_IMODE(os.stat(os.path.join(host.CONFIG_DIR, name)).st_mode) == 0o600
    marker = os.path.join(host.CONFIG_DIR, "restart_marker.json")
    marked = os.stat(marker).st_mtime_ns
    # While the exit is pending nothing else starts: no marker, no log line, no thread.
    resp = client.post("/api/server/restart")
    assert (resp.status_code, resp.get_json()) == (409, {"ok": False, "error": "restart already in progress"})
    assert len(dying_successor.threads) == 1 and os.stat(marker).st_mtime_ns == marked
    assert [e["text"] for e in host._log_buffer].count("[SERVER] Restart requested, spawning new process...") == 1

    capsys.readouterr()
    dying_successor.threads[0].kwargs["target"]()  # returns: the process did not exit
    assert capsys.readouterr().out == "[restart] successor exited with status 3; this server keeps running\n"
    assert client.post("/api/server/restart").status_code == 200  # accepted again
    dying_successor.threads[1].kwargs["target"]()


# ---- access token ---------------------------------------------------------------

REFUSED_AUTH = {"ok": False, "error": "authentication required"}
# Every rule but /api/health: (method, path, body).
CLOSED_RULES = [
    ("GET", "/api/config", None), ("POST", "/api/config", {"github_token": "changed"}),
    ("GET", "/api/server/status", None), ("POST", "/api/server/restart", None),
    ("POST", "/api/server/logs", {"count": 5}), ("GET", "/api/server/logs/stream", None),
    ("GET", "/api/system/info", None), ("GET", "/api/platform/info", None),
]


def refused_credentials(token):
    """(name, request headers) that must not get in."""
    return [
        ("none", {}), ("wrong", {"Authorization": "Bearer wrong"}),
        ("cut", {"Authorization": f"Bearer {token[:-1]}"}), ("longer", {"Authorization": f"Bearer {token}x"}),
        ("case", {"Authorization": f"Bearer {token.swapcase()}"}),
        ("no-scheme", {"Authorization": token}), ("basic", {"Authorization": f"Basic {token}"}),
        ("bearer-glued", {"Authorization": f"Bearer{token}"}), ("empty-bearer", {"Authorization": "Bearer "}),
        ("other-header", {"X-Access-Token": token}), ("wrong-cookie", {"Cookie": "zetadesk_token=wrong"}),
        ("other-cookie", {"Cookie": f"token={token}; zetadesk_token_x={token}"}),
        ("empty-cookie", {"Cookie": "zetadesk_token="}),
        # A cookie goes to every port of the host: never a credential.
        ("right-cookie", {"Cookie": f"zetadesk_token={token}"}),
        ("cookie-and-wrong-bearer", {"Authorization": "Bearer wrong", "Cookie": f"zetadesk_token={token}"}),
        ("non-ascii", {"Authorization": f"Bearer {token}\u00e9"}),
    ]


@pytest.fixture
def anonymous(app, monkeypatch):
    """A client that sends no credentials; restarts are recorded, never run."""
    monkeypatch.setattr(opsdeck, "threading", Recorder())
    monkeypatch.setattr(opsdeck, "subprocess", types.SimpleNamespace(
        Popen=lambda *a, **k: pytest.fail("a refused restart started a process"), STDOUT=subprocess.STDOUT))
    client = app.test_client(use_cookies=False)  # Cookie headers go out as given
    del client.environ_base["HTTP_AUTHORIZATION"]
    return client


def test_closed_rules_refuse_without_the_token(anonymous, host, saved):
    for method, path, body in CLOSED_RULES:
        for name, headers in refused_credentials(host.ACCESS_TOKEN):
            resp = anonymous.open(path, method=method, json=body, headers=headers)
            assert (resp.status_code, resp.get_json()) == (401, REFUSED_AUTH), (path, name)
            assert resp.headers["WWW-Authenticate"] == "Bearer"
        # Not even with the token in the address: it would end up in logs and history.
        resp = anonymous.open(f"{path}?token={host.ACCESS_TOKEN}", method=method, json=body)
        assert resp.status_code == 401
    with open(host.CONFIG_FILE, "rb") as f:
        assert f.read() == saved
    assert opsdeck.threading.threads == []
    # The liveness check stays open; a foreign name is still refused first.
    assert anonymous.get("/api/health").status_code == 200
    assert anonymous.get("/api/config", headers={"Host": "evil.example"}).status_code == 403


ANSWERED_SAME = [("GET", "/api/config", None), ("POST", "/api/server/logs", {"count": 5}),
                 ("GET", "/api/platform/info", None), ("GET", "/api/health", None),
                 ("POST", "/api/config", {"github_token": TOKEN})]


def test_the_token_gets_exactly_the_answers_of_a_host_without_one(anonymous, host, saved, monkeypatch):
    token = host.ACCESS_TOKEN
    accepted = [{"Authorization": f"Bearer {token}"}, {"Authorization": f"bearer  {token} "},
                {"Authorization": f"BEARER {token}"}]
    host.log_write("a line for the log view")
    answers = {}
    for headers in accepted:
        for method, path, body in ANSWERED_SAME:
            resp = anonymous.open(path, method=method, json=body, headers=headers)
            answers.setdefault((method, path), set()).add((resp.status_code, resp.get_data()))
    # A host that offers no token: the API as it was, no credentials needed.
    monkeypatch.delattr(host, "ACCESS_TOKEN")
    for method, path, body in ANSWERED_SAME:
        resp = anonymous.open(path, method=method, json=body)
        assert answers[(method, path)] == {(resp.status_code, resp.get_data())}, path
        assert resp.status_code == 200
    assert anonymous.get("/api/server/status").status_code == 200


@pytest.mark.parametrize("value", [None, "", 0, b"token-bytes-0123456789", False],
                         ids=["None", "empty", "zero", "bytes", "False"])
def test_unusable_host_token_lets_nothing_in(anonymous, host, monkeypatch, value):
    monkeypatch.setattr(host, "ACCESS_TOKEN", value)
    for headers in ({}, {"Authorization": "Bearer "}, {"Authorization": f"Bearer {value}"},
                    {"Cookie": f"zetadesk_token={value}"}, {"Cookie": "zetadesk_token="}):
        for method, path, body in CLOSED_RULES:
            resp = anonymous.open(path, method=method, json=body, headers=headers)
            assert resp.status_code == 401, (headers, path)
    assert anonymous.get("/api/health").status_code == 200


def test_token_is_looked_up_at_each_request(anonymous, host, monkeypatch):
    monkeypatch.setattr(host, "ACCESS_TOKEN", "first-token-0123456789")
    bearer = {"Authorization": "Bearer first-token-0123456789"}
    assert anonymous.get("/api/platform/info", headers=bearer).status_code == 200
    monkeypatch.setattr(host, "ACCESS_TOKEN", "second-token-0123456789")
    assert anonymous.get("/api/platform/info", headers=bearer).status_code == 401


SETPRIV = shutil.which("setpriv")
CURL = shutil.which("curl")


@pytest.mark.skipif(not (SETPRIV and CURL and os.geteuid() == 0), reason="needs root, setpriv and curl")
def test_another_user_gets_nothing(live):
    def as_nobody(method, path, *extra):
        proc = subprocess.run([SETPRIV, "--reuid=65534", "--regid=65534", "--clear-groups", CURL, "-s",
                               "--max-time", "10", "-X", method, "-w", "\n%{http_code}", *extra,
                               live.url + path], capture_output=True, text=True, timeout=30,
                              env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")})  # no sanitizer runtime
        body, _, status = proc.stdout.rpartition("\n")
        return int(status), body

    for method, path, _ in CLOSED_RULES:
        status, body = as_nobody(method, path)
        assert (status, json.loads(body)) == (401, REFUSED_AUTH), path
        assert TOKEN not in body
        status, body = as_nobody(method, path, "-H", "Authorization: Bearer guessed")
        assert status == 401
    assert as_nobody("GET", "/api/health")[0] == 200
    # The token decides, not the user id: with it, the same user reads.
    status, body = as_nobody("GET", "/api/config", "-H", f"Authorization: Bearer {live.token}")
    assert (status, json.loads(body)) == (200, {"github_token": TOKEN})
    time.sleep(1.0)  # a restart that slipped through would have ended the process by now
    assert live.proc.poll() is None


def test_live_token_forms_and_the_page_address(live):
    config = os.path.join(live.config_dir, "config.json")
    with open(config, "rb") as f:
        before = f.read()
    host_header = {"Host": f"127.0.0.1:{live.port}"}
    for name, headers in refused_credentials(live.token):
        if not all(v.isascii() for v in headers.values()):
            continue  # http.client sends latin-1 only
        for method, path, body in CLOSED_RULES:
            status, answer = raw_request(live, method, path, {**host_header, **headers}, body, auth=False)
            assert (status, json.loads(answer)) == (401, REFUSED_AUTH), (name, path)
    by_header = raw_request(live, "GET", "/api/config", host_header)
    assert by_header == (200, json.dumps({"github_token": TOKEN}, separators=(",", ":")) + "\n")

    # An address of earlier versions, /?token=: it leaves the address bar, and no cookie is set.
    conn = http.client.HTTPConnection("127.0.0.1", live.port, timeout=10)
    try:
        for given in (live.token, "wrong-0123456789abcdef"):
            conn.request("GET", f"/?token={given}")
            resp = conn.getresponse()
            resp.read()
            assert (resp.status, resp.getheader("Location"), resp.getheader("Set-Cookie")) == (303, "/", None)
            assert resp.getheader("Cache-Control") == "no-store"
    finally:
        conn.close()
    with open(config, "rb") as f:
        assert f.read() == before
    # No log line holds the token: the request log, the log view, server.log.
    status, answer = request_json("POST", live.url + "/api/server/logs", {"count": 1000})
    assert status == 200
    live.stop()
    with open(live.stdout_path, encoding="utf-8") as f:
        out = f.read()
    assert "GET /?token=… HTTP/1.1" in out and "wrong-0123456789abcdef" not in out
    for text in (out, json.dumps(answer), open(live.log_path).read() if os.path.exists(live.log_path) else ""):
        assert live.token not in text


@pytest.mark.parametrize("profile", PROFILES)
def test_token_file_is_private_and_kept_across_starts(tmp_path, profile):
    first = LiveServer(str(tmp_path), profile=profile).wait_ready()
    first.stop()
    path = os.path.join(first.config_dir, "access_token")
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert not [name for name in os.listdir(first.config_dir) if name.startswith(".access_token")]
    second = LiveServer(str(tmp_path), profile=profile).wait_ready()
    second.stop()
    assert second.token == first.token
    # A token others could read is replaced at the next start, said once.
    os.chmod(path, 0o644)
    third = LiveServer(str(tmp_path), profile=profile).wait_ready()
    try:
        assert third.token != first.token and stat.S_IMODE(os.stat(path).st_mode) == 0o600
        assert request_json("GET", third.url + "/api/config", headers=first.auth)[0] == 401
        assert request_json("GET", third.url + "/api/config", headers=third.auth)[0] == 200
        info = request_json("GET", third.url + "/api/platform/info", headers=third.auth)[1]
        assert (info["is_linux"], info["is_termux"]) == (True, profile == "android")
        with open(third.stdout_path, encoding="utf-8") as f:
            out = f.read()
        assert out.count("was readable by group or others") == 1
        # The start-up line of a server without a terminal names no token.
        assert f"listening on http://127.0.0.1:{third.port}/ (pid" in out and third.token not in out
    finally:
        third.stop()


def pty_is_a_terminal():
    """False where the interpreter cannot ask a terminal its settings (under
    qemu-user, whose termios calls fail with ENOSYS)."""
    master, slave = os.openpty()
    try:
        return os.isatty(slave)
    finally:
        os.close(master)
        os.close(slave)


@pytest.mark.skipif(not pty_is_a_terminal(), reason="this interpreter tells no terminal from a file")
def test_a_terminal_start_prints_a_one_time_login_address(tmp_path):
    server = LiveServer(str(tmp_path), tty=True).wait_ready()
    try:
        code = server.printed_url().removeprefix(f"{server.url}/#code=")
        login = lambda: request_json("POST", server.url + "/login", {"code": code})  # noqa: E731
        assert login() == (200, {"ok": True, "token": server.token})
        assert login()[0] == 401
    finally:
        server.stop()
    with open(server.stdout_path, encoding="utf-8", errors="replace") as f:
        out = f.read()
    assert server.token not in out and out.count(code) == 1  # the start-up line only


@pytest.fixture
def token_file(host, tmp_path, monkeypatch):
    """utils' token functions pointed at a fresh directory."""
    directory = tmp_path / "tokens"
    directory.mkdir()
    monkeypatch.setattr(host, "CONFIG_DIR", str(directory))
    monkeypatch.setattr(host, "ACCESS_TOKEN_FILE", str(directory / "access_token"))
    return directory / "access_token"


def test_first_starts_at_once_agree_on_one_token(host, token_file):
    barrier = threading.Barrier(8)
    tokens = []

    def start():
        barrier.wait(timeout=10)
        tokens.append(host._access_token())

    threads = [threading.Thread(target=start) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    assert len(tokens) == 8 and len(set(tokens)) == 1
    assert re.fullmatch(r"[A-Za-z0-9_-]{43}", tokens[0])  # 256 random bits
    assert token_file.read_text() == tokens[0] + "\n"
    assert os.listdir(token_file.parent) == ["access_token"]  # no temporary file left
    assert host._access_token() == tokens[0]


@pytest.mark.parametrize("content", ["", "short", "has space in it 0123456789", "x" * 600, "tok\u00e9n0123456789abcdef"],
                         ids=["empty", "short", "space", "long", "non-ascii"])
def test_unusable_token_file_stops_the_start_without_quoting_it(host, token_file, content):
    token_file.write_text(content)
    token_file.chmod(0o600)
    with pytest.raises(RuntimeError) as info:
        host._access_token()
    assert "remove it" in str(info.value) and (not content or content not in str(info.value))
    assert token_file.read_text() == content


def test_token_file_that_is_a_link_is_refused(host, token_file, tmp_path):
    target = tmp_path / "elsewhere"
    target.write_text("a-token-someone-else-chose-0123456789")
    token_file.symlink_to(target)
    with pytest.raises(OSError):
        host._access_token()


KEPT = "a-token-of-this-user-0123456789"


def _token_with_mode(mode):
    def make(path):
        path.write_text(KEPT + "\n")
        os.chmod(path, mode)
    return make


def _foreign(path):
    _token_with_mode(0o600)(path)
    os.chown(path, 12345, 12345)


@pytest.mark.parametrize("make,outcome", [
    (_token_with_mode(0o600), "kept"),
    (_token_with_mode(0o644), "new"),
    (lambda p: os.mkfifo(p, 0o600), "is not a regular file"),
    (_token_with_mode(0o620), "writable by group or others"),
    (_token_with_mode(0o602), "writable by group or others"),
    pytest.param(_foreign, "belongs to another user", marks=pytest.mark.skipif(
        not hasattr(os, "getuid") or os.getuid() != 0, reason="giving a file away needs root")),
], ids=["private", "readable", "fifo", "group-writable", "others-writable", "foreign"])
def test_token_file_modes_and_kinds(host, token_file, capsys, make, outcome):
    make(token_file)
    if outcome not in ("kept", "new"):
        # At once, without blocking on the FIFO; the file stays for its owner to look at.
        with pytest.raises(RuntimeError, match=outcome):
            host._access_token()
        assert os.path.lexists(token_file)
        return
    token = host._access_token()
    assert (token == KEPT) == (outcome == "kept")
    assert capsys.readouterr().err.count("readable by group or others") == (outcome == "new")
    assert stat.S_IMODE(os.stat(token_file).st_mode) == 0o600
    assert os.listdir(token_file.parent) == ["access_token"]
    assert host._access_token() == token and capsys.readouterr().err == ""
