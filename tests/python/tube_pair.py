"""Two tubes of one process joined over loopback: a server-mode tube with
its local listener and a gateway tube that answers its offer. Without
trickle ICE the candidates travel inside the two descriptions."""
import socket
import uuid

from router_fixture import wait_for

TEST_QZV = "TEST_MODE_QZV_CONFIG"


def close_tube_if_present(reg, tube_id):
    """Closes a tube unless it has gone. Closing one end of a pair ends the
    other on its own, which may happen between a look-up and the close."""
    try:
        reg.close_tube(tube_id)
    except RuntimeError as e:
        if f"Tube not found: {tube_id}" not in str(e):
            raise


class TubePair:
    def __init__(self, reg, target_port=None):
        self.reg = reg
        # Each end its own conversation, so that each tube keeps its own metrics record.
        self.conversation_id = "conv-" + uuid.uuid4().hex
        self.gateway_conversation_id = self.conversation_id + "-gateway"
        server = reg.create_tube(
            conversation_id=self.conversation_id,
            settings={"conversationType": "tunnel", "local_listen_addr": "127.0.0.1:0"},
            trickle_ice=False, callback_token="token-server", vrelay_server="", client_version="t",
            qzv_config=TEST_QZV)
        self.server_id = server["tube_id"]
        self.listen_addr = server.get("actual_local_listen_addr")
        gateway_settings = {"conversationType": "tunnel", "target_host": "127.0.0.1",
                            "target_port": target_port or 9}
        gateway = reg.create_tube(
            conversation_id=self.gateway_conversation_id, settings=gateway_settings, trickle_ice=False,
            callback_token="token-gateway", vrelay_server="", client_version="t", qzv_config=TEST_QZV,
            offer=server["offer"])
        self.gateway_id = gateway["tube_id"]
        reg.set_remote_description(self.server_id, gateway["answer"], is_answer=True)
        ready = wait_for(lambda: reg.get_tube_status(self.server_id) == "ready"
                         and reg.get_tube_status(self.gateway_id) == "ready", timeout=30)
        assert ready, (reg.get_tube_status(self.server_id), reg.get_tube_status(self.gateway_id))

    def close(self):
        for tube_id in (self.server_id, self.gateway_id):
            close_tube_if_present(self.reg, tube_id)


class EchoServer:
    """A loopback TCP echo backend on its own thread, ended by close()."""

    def __init__(self):
        import threading
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                while True:
                    data = conn.recv(65536)
                    if not data:
                        break
                    conn.sendall(data)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)  # wakes the blocked accept
        except OSError:
            pass
        self.sock.close()
        self._thread.join(timeout=10)
