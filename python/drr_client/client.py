"""DrrClient and DrrPool: one command per TCP connection, as the server expects."""

import queue
import socket
import threading

import numpy as np

from .errors import DrrError, NoReplyError, NoServerError, ShortReplyError

CT_REPLY = b"ct imported successfully"


def _flag(dtype):
    dtype = np.dtype(dtype)
    if dtype == np.float32:
        return 0, dtype
    if dtype == np.uint8:
        return 1, dtype
    raise ValueError(f"dtype must be numpy.float32 or numpy.uint8, not {dtype}")


def _parse_address(address):
    host, sep, port = str(address).rpartition(":")
    if not sep or not host:
        raise ValueError(f"expected 'host:port', not {address!r}")
    return host, int(port)


class DrrClient:
    """A DRR server at host:port. Every call opens its own connection."""

    def __init__(self, host="127.0.0.1", port=5150, timeout=60.0):
        self.host = host
        self.port = int(port)
        self.timeout = timeout

    def __repr__(self):
        return f"DrrClient({self.host!r}, {self.port})"

    @classmethod
    def pool(cls, addresses, timeout=60.0):
        """A pool of servers given as "host:port" strings, for render_many across all of them."""
        return DrrPool([cls(*_parse_address(a), timeout=timeout) for a in addresses])

    def send(self, message):
        """Sends one raw wire message and returns every byte of the reply (b"" when there is none)."""
        if isinstance(message, str):
            message = message.encode()
        try:
            connection = socket.create_connection((self.host, self.port), timeout=self.timeout)
        except OSError as e:
            raise NoServerError(f"no DRR server at {self.host}:{self.port}: {e}") from e
        with connection:
            try:
                connection.sendall(message)
                connection.shutdown(socket.SHUT_WR)
                chunks = []
                while True:
                    chunk = connection.recv(1 << 20)
                    if not chunk:
                        return b"".join(chunks)
                    chunks.append(chunk)
            except OSError as e:
                raise DrrError(f"the connection to {self.host}:{self.port} failed: {e}") from e

    def load_ct(self, folder):
        """Loads the DICOM CT series in folder (as the server sees it) as the current volume."""
        reply = self.send(b"CT(" + str(folder).encode() + b")")
        if reply == CT_REPLY:
            return
        if not reply:
            raise NoReplyError(f"the server at {self.host}:{self.port} could not load {folder!r} "
                               "(its console says why)")
        raise ShortReplyError(f"unexpected reply of {len(reply)} bytes to the CT command")

    def render(self, rx, ry, rz, width, height, threshold=0.0, dtype=np.float32):
        """One DRR as an array of shape (height, width): float32, or uint8 for the 8-bit image."""
        flag, dtype = _flag(dtype)
        width, height = int(width), int(height)
        if width <= 0 or height <= 0:
            raise ValueError(f"the image size must be positive, not {width} x {height}")
        numbers = ",".join(repr(float(v)) for v in (rx, ry, rz))
        message = f"PARA({numbers},{width},{height},{float(threshold)!r},{flag})"
        reply = self.send(message)
        expected = width * height * dtype.itemsize
        if not reply:
            raise NoReplyError(f"no reply from {self.host}:{self.port}: the server refused the request "
                               "(its console says why; is a CT loaded?)")
        if len(reply) != expected:
            raise ShortReplyError(f"the reply has {len(reply)} bytes, the image needs {expected}")
        return np.frombuffer(reply, dtype=dtype.newbyteorder("=")).reshape(height, width).copy()

    def render_many(self, poses, width, height, threshold=0.0, dtype=np.float32, progress=None):
        """Yields one DRR per (rx, ry, rz) pose, in pose order; progress(done, total) after each."""
        poses = [tuple(p) for p in poses]
        for done, (rx, ry, rz) in enumerate(poses, 1):
            image = self.render(rx, ry, rz, width, height, threshold, dtype)
            if progress is not None:
                progress(done, len(poses))
            yield image


class DrrPool:
    """Several servers (each with the same CT loaded) rendering one set of poses together."""

    def __init__(self, clients):
        self.clients = list(clients)
        if not self.clients:
            raise ValueError("a pool needs at least one server")

    def __repr__(self):
        return f"DrrPool({self.clients!r})"

    def load_ct(self, folder):
        """Loads the series on every server; the folder must be readable by each of them."""
        for client in self.clients:
            client.load_ct(folder)

    def render_many(self, poses, width, height, threshold=0.0, dtype=np.float32, progress=None):
        """Yields one DRR per pose in pose order, with one request in flight per server.

        A server that cannot be reached leaves its poses to the others; a pose that a
        server refuses raises its error when its turn to be yielded comes.
        """
        poses = [tuple(p) for p in poses]
        total = len(poses)
        todo = queue.Queue()
        for index in range(total):
            todo.put(index)
        results = {}
        lock = threading.Condition()
        stop = threading.Event()
        alive = [len(self.clients)]

        def work(client):
            while not stop.is_set():
                try:
                    index = todo.get_nowait()
                except queue.Empty:
                    break
                rx, ry, rz = poses[index]
                try:
                    outcome = client.render(rx, ry, rz, width, height, threshold, dtype)
                except NoServerError:
                    todo.put(index)  # another server takes it
                    with lock:
                        alive[0] -= 1
                        lock.notify_all()
                    return
                except Exception as e:  # reported when this pose's turn comes
                    outcome = e
                with lock:
                    results[index] = outcome
                    lock.notify_all()
            with lock:
                alive[0] -= 1
                lock.notify_all()

        workers = [threading.Thread(target=work, args=(c,), daemon=True) for c in self.clients]
        for worker in workers:
            worker.start()
        try:
            for index in range(total):
                with lock:
                    while index not in results:
                        if alive[0] == 0:
                            raise NoServerError("no server of the pool can be reached for the remaining poses")
                        lock.wait()
                    outcome = results.pop(index)
                if isinstance(outcome, Exception):
                    raise outcome
                if progress is not None:
                    progress(index + 1, total)
                yield outcome
        finally:
            stop.set()
