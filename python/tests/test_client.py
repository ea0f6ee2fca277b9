"""drr_client against the CPU server of the build."""

import socket
import threading

import numpy as np
import pytest

from drr_client import DrrClient, DrrError, NoReplyError, NoServerError, ShortReplyError

from conftest import free_port


@pytest.fixture(scope="module")
def client(servers, phantom):
    c = DrrClient(port=servers[0].port)
    c.load_ct(phantom)
    return c


def test_renders_float_and_8bit_images_of_the_requested_shape(client):
    image = client.render(0, 0, 0, 160, 128)
    assert image.dtype == np.float32 and image.shape == (128, 160)
    assert np.isfinite(image).all()
    assert image.min() >= 0 and image.max() >= 255  # stretched to the occupied range
    raw = client.send("PARA(0,0,0,160,128,0,0)")
    assert image.tobytes() == raw

    small = client.render(30, 20, 10, 133, 117, threshold=-500, dtype=np.uint8)
    assert small.dtype == np.uint8 and small.shape == (117, 133)
    assert small.min() == 0 and small.max() == 255
    assert small.tobytes() == client.send("PARA(30.0,20.0,10.0,133,117,-500.0,1)")


def test_render_many_yields_in_pose_order_with_progress(client):
    poses = [(0, 0, a) for a in (0, 45, 90)]
    seen = []
    images = list(client.render_many(poses, 24, 16, progress=lambda done, total: seen.append((done, total))))
    assert seen == [(1, 3), (2, 3), (3, 3)]
    for pose, image in zip(poses, images):
        assert np.array_equal(image, client.render(*pose, 24, 16), equal_nan=True)


def test_a_pool_spreads_poses_over_its_servers_and_keeps_their_order(servers, phantom, client):
    pool = DrrClient.pool([f"127.0.0.1:{s.port}" for s in servers])
    pool.load_ct(phantom)
    poses = [(a, 0, 0) for a in range(0, 360, 30)]
    before = [s.renders() for s in servers]
    images = list(pool.render_many(poses, 32, 32, dtype=np.uint8))
    after = [s.renders() for s in servers]
    assert len(images) == len(poses)
    assert all(a > b for a, b in zip(after, before)), "every server of the pool rendered"
    assert sum(a - b for a, b in zip(after, before)) == len(poses)
    for pose, image in zip(poses, images):
        assert np.array_equal(image, client.render(*pose, 32, 32, dtype=np.uint8))


def test_a_pool_leaves_an_unreachable_server_out(servers, client):
    pool = DrrClient.pool([f"127.0.0.1:{free_port()}", f"127.0.0.1:{servers[0].port}"])
    images = list(pool.render_many([(0, 0, 0), (10, 0, 0)], 16, 16))
    assert np.array_equal(images[1], client.render(10, 0, 0, 16, 16), equal_nan=True)
    with pytest.raises(NoServerError):
        list(DrrClient.pool([f"127.0.0.1:{free_port()}"]).render_many([(0, 0, 0)], 8, 8))


def test_errors_name_what_went_wrong(servers, tmp_path):
    with pytest.raises(NoServerError):
        DrrClient(port=free_port(), timeout=5).render(0, 0, 0, 8, 8)
    refusing = DrrClient(port=servers[1].port)
    with pytest.raises(NoReplyError, match="could not load"):
        refusing.load_ct(tmp_path / "no-such-folder")
    with pytest.raises(NoReplyError, match="refused"):
        refusing.render(0, 0, 0, 8, 8)  # the failed load left no volume
    with pytest.raises(ValueError):
        refusing.render(0, 0, 0, 8, 8, dtype=np.int16)
    with pytest.raises(ValueError):
        refusing.render(0, 0, 0, 0, 8)
    assert issubclass(NoReplyError, DrrError) and issubclass(ShortReplyError, DrrError)


def test_a_short_reply_is_an_error():
    listener = socket.create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]

    def answer_short():
        connection, _ = listener.accept()
        with connection:
            connection.recv(1024)
            connection.sendall(b"\0" * 10)

    thread = threading.Thread(target=answer_short)
    thread.start()
    with pytest.raises(ShortReplyError, match="10 bytes"):
        DrrClient(port=port).render(0, 0, 0, 4, 4)
    thread.join()
    listener.close()
