#!/usr/bin/env python3
"""Kills the server with SIGKILL while several connections send messages, restarts it over the
same HOME and checks that nothing it acknowledged was lost.

Each cycle: the workers upload attachments, send messages (plain and with attachments), read
back, edit and delete some of their own (a read must show what was last acknowledged); after a random delay the server gets SIGKILL; it is started again
over the leftover socket files and, once rpc.sock answers, the database file is checked:

- every message answered with a result is there with its content, and while it is live its
  full-text row holds the same text; acknowledged edits and deletions are there too;
- every acknowledged upload has its row and its blob with the uploaded bytes, and attachments
  of an acknowledged send are claimed by that message;
- PRAGMA integrity_check is "ok", the full-text index passes its own integrity check and holds
  exactly the live messages with their contents;
- every attachment row whose record was written has its blob;
- the restarted server logged a clean start (no error line, nothing on stderr).

Every other run logs warnings only: with the per-call line off, the common reads are tried on
the connection's own thread first, so both ways a read can go meet the kills.

Exits 1 on the first cycle that fails a check, keeping the temporary directory for a look.

    tests/crash/crash_cycles.py --server build-crash/orvo_roduzoriri [--cycles 25] [--seed N]
"""

import argparse
import base64
import bisect
import hashlib
import http.client
import json
import os
import random
import shutil
import signal
import socket
import sqlite3
import stat
import subprocess
import sys
import tempfile
import threading
import time
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path

RATE_LIMITED = -32005
CALL_TIMEOUT_S = 10
READY_TIMEOUT_S = 15


class ServerGone(Exception):
    """The connection broke or could not be made: the server was killed."""


class CheckFailed(Exception):
    pass


class UnixHTTPConnection(http.client.HTTPConnection):
    def __init__(self, socket_path: str):
        super().__init__("localhost", timeout=CALL_TIMEOUT_S)
        self._socket_path = socket_path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self._socket_path)


class RpcClient:
    """JSON-RPC over one kept-alive HTTP/1.1 connection to rpc.sock."""

    def __init__(self, socket_path: str):
        self._connection = UnixHTTPConnection(socket_path)
        self._next_id = 0

    def call(self, method: str, params: dict) -> dict:
        """The response object; ServerGone when no complete answer arrives."""
        self._next_id += 1
        body = json.dumps({"jsonrpc": "2.0", "id": self._next_id, "method": method,
                           "params": params})
        try:
            self._connection.request("POST", "/rpc", body, {"Content-Type": "application/json"})
            response = self._connection.getresponse()
            return json.loads(response.read())
        except (OSError, http.client.HTTPException) as error:
            self._connection.close()
            raise ServerGone(f"{method}: {error!r}") from error

    def close(self):
        self._connection.close()


@dataclass
class ServerPaths:
    root: Path

    @property
    def home(self) -> Path:
        return self.root / "home"

    @property
    def data_dir(self) -> Path:
        return self.home / "orvo/var/data/orvo_roduzoriri"

    @property
    def database(self) -> Path:
        return self.data_dir / "collab.db"

    @property
    def blob_root(self) -> Path:
        return self.data_dir / "files"

    @property
    def socket_dir(self) -> Path:
        return self.home / "orvo/var/sockets/orvo_roduzoriri"

    @property
    def rpc_socket(self) -> Path:
        return self.socket_dir / "rpc.sock"

    @property
    def events_socket(self) -> Path:
        return self.socket_dir / "events.sock"


class Server:
    """One run of the server binary in dev mode with the fixtures, logging to numbered files."""

    def __init__(self, binary: Path, paths: ServerPaths, run: int):
        self.paths = paths
        self.quiet = run % 2 == 1
        logs = paths.root / "logs"
        logs.mkdir(exist_ok=True)
        self.stdout_path = logs / f"run-{run:03}.out"
        self.stderr_path = logs / f"run-{run:03}.err"
        env = {k: v for k, v in os.environ.items()
               if k not in ("ORVO_SOCKET_DIR", "COLLAB_AUTH_MODE", "ORVO_RODUZORIRI_OSTRALE_BIND")}
        env.update(HOME=str(paths.home), NO_COLOR="1", ORVO_LOG="warn" if self.quiet else "info")
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen(
                [str(binary), "--auth-mode", "dev", "--seed-dev-users"],
                env=env, stdout=out, stderr=err, stdin=subprocess.DEVNULL)

    def wait_ready(self):
        deadline = time.monotonic() + READY_TIMEOUT_S
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise CheckFailed(f"server exited with {self.process.returncode} during start-up: "
                                  f"{self.stderr_path.read_text(errors='replace')}")
            client = RpcClient(str(self.paths.rpc_socket))
            try:
                if "result" in client.call("system.ping", {}):
                    return
            except ServerGone:
                time.sleep(0.02)
            finally:
                client.close()
        raise CheckFailed("server did not answer on rpc.sock")

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait()

    def log_problems(self) -> list[str]:
        problems = [] if self.process.poll() is None else [
            f"server exited with {self.process.returncode} after start-up"]
        stdout = self.stdout_path.read_text(errors="replace")
        stderr = self.stderr_path.read_text(errors="replace")
        needles = (("Auth mode: DEV",) if self.quiet
                   else ("Database opened at", "RPC socket:", "Events socket:"))
        for needle in needles:
            if needle not in stdout:
                problems.append(f"start-up log lacks {needle!r}")
        problems += [f"error in log: {line}" for line in stdout.splitlines() if " ERROR " in line]
        if stderr.strip():
            problems.append(f"stderr: {stderr.strip()}")
        return problems


@dataclass
class SentMessage:
    id: int
    user_id: int
    # Every content the stored record may hold: more than one while an edit went unanswered.
    contents: set[str]
    attachment_ids: list[int]
    # None while a deletion went unanswered: either state is then acceptable.
    deleted: bool | None = False
    # False once a call on it went unanswered; it is then left alone.
    settled: bool = True


@dataclass
class Upload:
    id: int
    storage_path: str
    sha256: str


@dataclass
class Ledger:
    """What the server acknowledged, shared by the worker threads."""

    lock: threading.Lock = field(default_factory=threading.Lock)
    messages: dict[int, SentMessage] = field(default_factory=dict)
    uploads: dict[int, Upload] = field(default_factory=dict)
    owned: dict[int, list[int]] = field(default_factory=dict)
    acknowledged: Counter = field(default_factory=Counter)
    rate_limited: int = 0
    unexpected: list[str] = field(default_factory=list)


class Worker(threading.Thread):
    """One connection that keeps calling until the server goes away. Slot k owns the messages
    that slot k sent in every cycle, so no two threads ever touch one message."""

    def __init__(self, slot: int, socket_path: Path, channel_id: int, ledger: Ledger,
                 rng: random.Random):
        super().__init__(name=f"worker-{slot}", daemon=True)
        self.slot = slot
        self.client = RpcClient(str(socket_path))
        self.channel_id = channel_id
        self.ledger = ledger
        self.rng = rng
        # Odd slots name their user as the dev caller, even ones call without a caller.
        self.user_id = slot % 4 + 1
        self.with_caller = slot % 2 == 1
        self.sequence = 0

    def run(self):
        try:
            while True:
                self.one_operation()
        except ServerGone:
            pass
        finally:
            self.client.close()

    def one_operation(self):
        choice = self.rng.random()
        if choice < 0.65:
            self.send(attachments=self.rng.randint(1, 3) if choice >= 0.35 else 0)
            return
        with self.ledger.lock:
            mine = [self.ledger.messages[i] for i in self.ledger.owned.get(self.slot, [])]
            candidates = [m for m in mine if m.settled and m.deleted is False]
        if not candidates:
            self.send(attachments=0)
        elif choice < 0.75:
            self.read_back(self.rng.choice(candidates))
        elif choice < 0.88:
            self.edit(self.rng.choice(candidates))
        else:
            self.delete(self.rng.choice(candidates))

    def params(self, **values) -> dict:
        if self.with_caller:
            values["caller_id"] = self.user_id
        return values

    def text(self) -> str:
        self.sequence += 1
        word = self.rng.choice(["alpha", "büro", "crash", "delta", "ёлка", "zebra"])
        return f"w{self.slot} n{self.sequence} {word} {self.rng.getrandbits(32):08x}"

    def result_of(self, method: str, params: dict):
        """The result, or None when the server refused the call (the refusal is recorded)."""
        response = self.client.call(method, params)
        error = response.get("error", {})
        with self.ledger.lock:
            if "result" in response:
                self.ledger.acknowledged[method] += 1
                return response["result"]
            if error.get("code") == RATE_LIMITED:
                self.ledger.rate_limited += 1
            else:
                self.ledger.unexpected.append(f"{method} {json.dumps(params)[:200]}: {error}")
        if error.get("code") == RATE_LIMITED:
            # Wait as told rather than spin on refusals; a kill meanwhile shows on the next call.
            time.sleep(min(error.get("data", {}).get("retry_after_ms", 100), 1000) / 1000)
        return None

    def upload(self) -> int | None:
        blob = self.rng.randbytes(self.rng.randint(1, 16384))
        self.sequence += 1
        record = self.result_of("attachment.upload", self.params(
            filename=f"w{self.slot}-{self.sequence}.bin", data=base64.b64encode(blob).decode(),
            mime_type="application/octet-stream"))
        if record is None:
            return None
        with self.ledger.lock:
            self.ledger.uploads[record["id"]] = Upload(
                record["id"], record["storage_path"], hashlib.sha256(blob).hexdigest())
        return record["id"]

    def send(self, attachments: int):
        attachment_ids = [i for i in (self.upload() for _ in range(attachments)) if i is not None]
        # A message with attachments may have blank content, which is stored as "".
        blank = bool(attachment_ids) and self.rng.random() < 0.2
        content = self.text()
        params = self.params(channel_id=self.channel_id, user_id=self.user_id,
                             content="   " if blank else content)
        if attachment_ids:
            params["attachment_ids"] = attachment_ids
        record = self.result_of("message.send", params)
        if record is None:
            return
        claimed = sorted(a["id"] for a in record["attachments"])
        with self.ledger.lock:
            if claimed != sorted(attachment_ids):
                self.ledger.unexpected.append(
                    f"message.send {record['id']} claimed {claimed}, asked {attachment_ids}")
            self.ledger.messages[record["id"]] = SentMessage(
                record["id"], self.user_id, {"" if blank else content}, attachment_ids)
            self.ledger.owned.setdefault(self.slot, []).append(record["id"])

    def read_back(self, message: SentMessage):
        """Reads one of this slot's own messages on this connection: what was acknowledged must
        be there, as it was last written."""
        record = self.result_of("message.get", self.params(id=message.id))
        if record is None:
            return
        with self.ledger.lock:
            if record.get("content") not in message.contents:
                self.ledger.unexpected.append(
                    f"message.get {message.id} read {record.get('content')!r}, "
                    f"acknowledged {sorted(message.contents)}")

    def edit(self, message: SentMessage):
        content = self.text()
        with self.ledger.lock:
            message.contents.add(content)
            message.settled = False
        if self.result_of("message.update", self.params(id=message.id, content=content)) is None:
            with self.ledger.lock:
                message.contents.discard(content)
                message.settled = True
            return
        with self.ledger.lock:
            message.contents = {content}
            message.settled = True

    def delete(self, message: SentMessage):
        with self.ledger.lock:
            message.deleted = None
            message.settled = False
        answered = self.result_of("message.delete", self.params(id=message.id)) is not None
        with self.ledger.lock:
            message.deleted = answered
            message.settled = True


def database_problems(paths: ServerPaths, ledger: Ledger) -> list[str]:
    connection = sqlite3.connect(paths.database, timeout=10, isolation_level=None)
    try:
        return (structure_problems(connection) + index_problems(connection)
                + counter_problems(connection) + message_problems(connection, ledger) + upload_problems(connection, paths, ledger)
                + blob_problems(connection, paths))
    finally:
        connection.close()


def structure_problems(db: sqlite3.Connection) -> list[str]:
    result = [row[0] for row in db.execute("PRAGMA integrity_check")]
    problems = [] if result == ["ok"] else [f"integrity_check: {result[:5]}"]
    try:
        db.execute("INSERT INTO messages_fts(messages_fts) VALUES('integrity-check')")
    except sqlite3.DatabaseError as error:
        problems.append(f"full-text integrity-check: {error}")
    return problems


def index_problems(db: sqlite3.Connection) -> list[str]:
    """The full-text index must hold exactly the live messages, each with its content and its
    channel."""
    live = {row[0]: row[1:] for row in db.execute(
        "SELECT id, json_extract(data, '$.content'), channel_id FROM messages "
        "WHERE json_extract(data, '$.deleted_at') IS NULL")}
    indexed = {row[0]: (row[1], int(row[2]) if row[2] is not None else None)
               for row in db.execute("SELECT rowid, content, channel FROM messages_fts")}
    problems = []
    missing = sorted(live.keys() - indexed.keys())
    stale = sorted(indexed.keys() - live.keys())
    differing = sorted(i for i in live.keys() & indexed.keys() if live[i] != indexed[i])
    if missing:
        problems.append(f"live messages missing from the full-text index: {missing[:10]}")
    if stale:
        problems.append(f"full-text rows of deleted or absent messages: {stale[:10]}")
    if differing:
        problems.append("full-text rows with another text or channel than their message: "
                        f"{differing[:10]}")
    return problems


def counter_problems(db: sqlite3.Connection) -> list[str]:
    """Each unread counter block holds the number of live top-level keys in its range (from its
    first id up to the next block's of its channel and level), and every key lies in a block."""
    firsts, lives = {}, {}
    for channel, level, first_id, live in db.execute(
            "SELECT channel_id, level, first_id, live FROM unread_blocks "
            "ORDER BY channel_id, level, first_id"):
        firsts.setdefault((channel, level), []).append(first_id)
        lives.setdefault((channel, level), []).append(live)
    counted = {blocks: [0] * len(starts) for blocks, starts in firsts.items()}
    problems = []
    for channel, message_id in db.execute("SELECT channel_id, message_id FROM live_roots"):
        for level in (0, 1):
            at = bisect.bisect_right(firsts.get((channel, level), []), message_id) - 1
            if at < 0:
                problems.append(f"live key {message_id} of channel {channel} "
                                f"lies in no level {level} unread block")
            else:
                counted[(channel, level)][at] += 1
    for (channel, level), starts in firsts.items():
        for first_id, live, keys in zip(starts, lives[(channel, level)], counted[(channel, level)]):
            if live != keys:
                problems.append(f"unread block (channel {channel}, level {level}, from "
                                f"{first_id}) counts {live} live, its range holds {keys}")
    return problems[:10]


def message_problems(db: sqlite3.Connection, ledger: Ledger) -> list[str]:
    problems = []
    for message in ledger.messages.values():
        row = db.execute("SELECT user_id, data FROM messages WHERE id = ?",
                         (message.id,)).fetchone()
        if row is None:
            problems.append(f"acknowledged message {message.id} is missing")
            continue
        record = json.loads(row[1]) if row[1] else {}
        where = f"message {message.id}"
        if record.get("id") != message.id or row[0] != message.user_id:
            problems.append(f"{where}: record {row[1]!r} does not match its row")
        if record.get("content") not in message.contents:
            problems.append(f"{where}: content {record.get('content')!r}, "
                            f"acknowledged {sorted(message.contents)}")
        is_deleted = record.get("deleted_at") is not None
        if message.deleted is not None and is_deleted != message.deleted:
            problems.append(f"{where}: deleted_at {record.get('deleted_at')!r}, "
                            f"acknowledged deletion: {message.deleted}")
        if not is_deleted and db.execute("SELECT 1 FROM messages_fts WHERE rowid = ?",
                                         (message.id,)).fetchone() is None:
            problems.append(f"{where}: live but not in the full-text index")
        for attachment_id in message.attachment_ids:
            claim = db.execute("SELECT message_id, json_extract(data, '$.message_id') "
                               "FROM attachments WHERE id = ?", (attachment_id,)).fetchone()
            if claim != (message.id, message.id):
                problems.append(f"{where}: attachment {attachment_id} claimed as {claim}")
    return problems


def upload_problems(db: sqlite3.Connection, paths: ServerPaths, ledger: Ledger) -> list[str]:
    problems = []
    for upload in ledger.uploads.values():
        row = db.execute("SELECT json_extract(data, '$.storage_path') FROM attachments "
                         "WHERE id = ?", (upload.id,)).fetchone()
        if row is None or row[0] != upload.storage_path:
            problems.append(f"acknowledged upload {upload.id}: row {row}, "
                            f"expected storage path {upload.storage_path}")
            continue
        blob = paths.blob_root / upload.storage_path
        if not blob.is_file():
            problems.append(f"acknowledged upload {upload.id}: blob {blob} is missing")
        elif hashlib.sha256(blob.read_bytes()).hexdigest() != upload.sha256:
            problems.append(f"acknowledged upload {upload.id}: blob {blob} has other bytes")
    return problems


def blob_problems(db: sqlite3.Connection, paths: ServerPaths) -> list[str]:
    """Every attachment whose record was written has its whole blob (the blob is written
    first), acknowledged or not."""
    problems = []
    rows = db.execute("SELECT id, json_extract(data, '$.storage_path'), "
                      "json_extract(data, '$.size_bytes') FROM attachments WHERE data != ''")
    for attachment_id, storage_path, size in rows:
        blob = paths.blob_root / str(storage_path)
        if storage_path is None or not blob.is_file() or blob.stat().st_size != size:
            problems.append(f"attachment {attachment_id}: blob {blob} missing or not {size} bytes")
    return problems


def placeholder_rows(paths: ServerPaths) -> int:
    connection = sqlite3.connect(paths.database, timeout=10)
    try:
        return connection.execute("SELECT COUNT(*) FROM attachments WHERE data = ''").fetchone()[0]
    finally:
        connection.close()


def leftover_socket_problems(paths: ServerPaths) -> list[str]:
    problems = []
    for path in (paths.rpc_socket, paths.events_socket):
        if not (path.exists() and stat.S_ISSOCK(path.lstat().st_mode)):
            problems.append(f"expected the killed run's socket file {path}")
    return problems


def general_channel(client: RpcClient) -> int:
    """The fixtures' #general channel, where every development user is a member."""
    workspaces = client.call("workspace.list", {"caller_id": 1})["result"]
    for workspace in workspaces:
        channels = client.call("channel.list", {"caller_id": 1,
                                                "workspace_id": workspace["id"]})["result"]
        for channel in channels:
            if channel.get("name") == "general":
                return channel["id"]
    raise CheckFailed("the development fixtures have no #general channel")


def run_cycle(server: Server, channel_id: int, workers: int, ledger: Ledger,
              rng: random.Random) -> float:
    """Loads the server and kills it after a random delay; returns the delay."""
    threads = [Worker(slot, server.paths.rpc_socket, channel_id, ledger,
                      random.Random(rng.getrandbits(64))) for slot in range(workers)]
    for thread in threads:
        thread.start()
    delay = rng.uniform(0.2, 2.0)
    time.sleep(delay)
    server.kill()
    for thread in threads:
        thread.join(CALL_TIMEOUT_S + 5)
        if thread.is_alive():
            raise CheckFailed(f"{thread.name} still waits on the killed server")
    return delay


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", required=True, type=Path, help="the server binary")
    parser.add_argument("--cycles", type=int, default=25)
    parser.add_argument("--workers", type=int, default=6, help="concurrent connections")
    parser.add_argument("--seed", type=int, default=None, help="random seed (default: random)")
    parser.add_argument("--keep", action="store_true", help="keep the temporary directory")
    args = parser.parse_args()

    seed = args.seed if args.seed is not None else random.randrange(2**32)
    rng = random.Random(seed)
    # Short, because socket paths are limited to 107 bytes.
    paths = ServerPaths(Path(tempfile.mkdtemp(prefix="or-crash-", dir="/tmp")))
    print(f"seed {seed}, {args.cycles} cycles, {args.workers} connections, files in {paths.root}")
    ledger = Ledger()
    delays = []
    started = time.monotonic()
    server = None
    try:
        server = Server(args.server, paths, run=0)
        server.wait_ready()
        setup = RpcClient(str(paths.rpc_socket))
        channel_id = general_channel(setup)
        setup.close()
        for cycle in range(1, args.cycles + 1):
            delays.append(run_cycle(server, channel_id, args.workers, ledger, rng))
            problems = leftover_socket_problems(paths)
            server = Server(args.server, paths, run=cycle)
            server.wait_ready()
            problems += server.log_problems() + database_problems(paths, ledger)
            problems += ledger.unexpected
            print(f"cycle {cycle:3}: killed after {delays[-1]:.2f} s; "
                  f"{sum(ledger.acknowledged.values())} calls acknowledged so far, "
                  f"{len(ledger.messages)} messages, {len(ledger.uploads)} uploads"
                  + (": FAILED" if problems else ": ok"), flush=True)
            if problems:
                raise CheckFailed("\n  ".join([f"cycle {cycle}:"] + problems))
    except CheckFailed as failure:
        print(f"FAILED {failure}\nseed {seed}; files kept in {paths.root}", file=sys.stderr)
        if server and server.process.poll() is None:
            server.kill()
        return 1
    server.kill()
    elapsed = time.monotonic() - started
    print(f"passed: {args.cycles} cycles, {len(delays)} kills "
          f"(after {min(delays):.2f}-{max(delays):.2f} s), {elapsed:.1f} s in all")
    print("acknowledged: " + ", ".join(f"{method} {count}"
                                       for method, count in sorted(ledger.acknowledged.items()))
          + f"; rate-limited: {ledger.rate_limited}")
    print(f"attachment rows left without a record by killed uploads: {placeholder_rows(paths)}")
    if args.keep:
        print(f"files kept in {paths.root}")
    else:
        shutil.rmtree(paths.root)
    return 0


if __name__ == "__main__":
    sys.exit(main())
