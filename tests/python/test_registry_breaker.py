"""The ICE-restart circuit breaker as the host sees it: restarts that fail
open it, an open breaker refuses, and after its open period the next restart
makes it half-open and a few more pass as tests."""
import base64
import concurrent.futures
import re

import pytest

import tunnel_support as ts
from router_fixture import MockRouter, ScopedEnv, wait_for

NOT_TRICKLE = ("ICE restart failed: ICE restart operation failed: "
               "ICE restart requires trickle ICE to be enabled for proper signaling")
TIMED_OUT = "ICE restart failed: ICE restart timed out (circuit breaker timeout)"
REFUSED = "ICE restart failed: ICE restart circuit breaker is open"
OPEN = re.compile(r"^Open \((\d+)s ago, triggered by: Unknown\)$")
# Base open period of the breaker; restarts fail with the type "Unknown", whose multiplier is 1.
OPEN_PERIOD_S = 30


@pytest.fixture
def reg(monkeypatch):
    monkeypatch.setenv(*ts.QUICK_CLOSE)
    yield from ts.registry_for_test()


def offering_tube(reg, trickle, qzv_config=ts.TEST_QZV):
    # No vrelay server: no ICE servers to ask the router for at creation.
    return reg.create_tube(conversation_id=ts.conversation("breaker"), settings={"conversationType": "tunnel",
                           "local_listen_addr": "127.0.0.1:0"}, trickle_ice=trickle, callback_token="t",
                           vrelay_server="", client_version=ts.CLIENT_VERSION, qzv_config=qzv_config)["tube_id"]


def restart_error(reg, tube_id):
    with pytest.raises(RuntimeError) as e:
        reg.restart_ice(tube_id)
    return str(e.value)


def counters(stats):
    return {k: stats[k] for k in ("total_requests", "successful_requests", "failed_requests", "circuit_opens",
                                  "circuit_closes", "timeouts")}


def test_failed_restarts_open_the_breaker_which_then_refuses(reg):
    tube_id = offering_tube(reg, trickle=False)
    for k in range(1, 5):
        assert restart_error(reg, tube_id) == NOT_TRICKLE
        stats = reg.get_tube_circuit_breaker_stats(tube_id)
        assert stats["state"] == "Closed (failures: %d)" % k
        assert stats["current_error_type_failures"] == {"Unknown": k}
        assert reg.get_tube_circuit_breaker_health(tube_id) is True
    # The fifth failure reaches the threshold.
    assert restart_error(reg, tube_id) == NOT_TRICKLE
    stats = reg.get_tube_circuit_breaker_stats(tube_id)
    assert OPEN.match(stats["state"]), stats["state"]
    assert counters(stats) == {"total_requests": 5, "successful_requests": 0, "failed_requests": 5,
                               "circuit_opens": 1, "circuit_closes": 0, "timeouts": 0}
    assert stats["error_type_counts"] == {"Unknown": 5}
    assert stats["error_type_triggered_opens"] == {"Unknown": 1}
    assert stats["current_error_type_failures"] == {}
    assert reg.get_tube_circuit_breaker_health(tube_id) is False
    # Refused at once: counted as a request, not as a failure.
    assert restart_error(reg, tube_id) == REFUSED
    stats = reg.get_tube_circuit_breaker_stats(tube_id)
    assert (stats["total_requests"], stats["failed_requests"]) == (6, 5)
    assert OPEN.match(stats["state"]), stats["state"]


@pytest.fixture
def router():
    r = MockRouter()
    yield r
    r.close()


def test_half_open_after_the_open_period(reg, router):
    # The restart asks the router for fresh TURN credentials first; a router
    # that does not answer keeps each restart past the breaker's 10 s bound.
    slow = dict(router.env("hang"), NORVEL_GATEWAY_ROUTER_HTTP_TIMEOUT_SECS="12",
                NORVEL_GATEWAY_ROUTER_CIRCUIT_BREAKER_THRESHOLD="1000")
    with ScopedEnv(slow):
        tube_id = offering_tube(reg, trickle=True, qzv_config=router.qzv_config)
        with concurrent.futures.ThreadPoolExecutor(5) as pool:
            errors = list(pool.map(lambda _: restart_error(reg, tube_id), range(5)))
    assert errors == [TIMED_OUT] * 5
    stats = reg.get_tube_circuit_breaker_stats(tube_id)
    assert OPEN.match(stats["state"]), stats["state"]
    assert (stats["timeouts"], stats["failed_requests"], stats["circuit_opens"]) == (5, 5, 1)

    # Past the open period with no restart since: still open until one is asked for.
    def open_for():
        m = OPEN.match(reg.get_tube_circuit_breaker_stats(tube_id)["state"])
        return m and int(m.group(1)) >= OPEN_PERIOD_S
    assert wait_for(open_for, timeout=OPEN_PERIOD_S + 15, step=0.5), reg.get_tube_circuit_breaker_stats(tube_id)
    assert reg.get_tube_circuit_breaker_health(tube_id) is False

    with ScopedEnv(router.env("ok")):
        # The restart that finds the period over is admitted and makes the breaker half-open; its offer is
        # not yet a success (that waits for the far end's answer).
        offer = base64.b64decode(reg.restart_ice(tube_id), validate=True).decode()
        assert offer.startswith("v=0")
        stats = reg.get_tube_circuit_breaker_stats(tube_id)
        assert stats["state"] == "Half-Open (testing for: 0s, triggered by: Unknown, tests: 0, successes: 0)"
        assert reg.get_tube_circuit_breaker_health(tube_id) is False
        assert stats["current_error_type_failures"] == {}
        # Three tests pass, the fourth is refused.
        for k in range(1, 4):
            reg.restart_ice(tube_id)
            assert reg.get_tube_circuit_breaker_stats(tube_id)["state"].endswith("tests: %d, successes: 0)" % k)
        assert restart_error(reg, tube_id) == REFUSED
    stats = reg.get_tube_circuit_breaker_stats(tube_id)
    assert stats["state"].startswith("Half-Open (") and stats["state"].endswith("tests: 3, successes: 0)")
    assert counters(stats) == {"total_requests": 10, "successful_requests": 0, "failed_requests": 5,
                               "circuit_opens": 1, "circuit_closes": 0, "timeouts": 5}
