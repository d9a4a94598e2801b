"""create_tube refuses, at the call and naming the argument, what the tube
could only fail on later."""
import pytest

import tunnel_support as ts

BASE = dict(conversation_id="refusals", trickle_ice=True, callback_token="t", vrelay_server="relay.invalid",
            client_version="1", qzv_config="TEST_MODE_QZV_CONFIG")
SERVER = {"conversationType": "tunnel", "local_listen_addr": "127.0.0.1:0"}
OFFER = "AA=="  # never reaches the peer connection: the refusals come first


def gateway(**target):
    return dict(settings={"conversationType": "tunnel", **target}, offer=OFFER)


REFUSED = [
    ("signal_callback an int", dict(settings=SERVER, signal_callback=5), TypeError,
     "signal_callback must be callable or None, not int"),
    ("signal_callback a str", dict(settings=SERVER, signal_callback="cb"), TypeError,
     "signal_callback must be callable or None, not str"),
    ("handler_callback a dict", dict(settings=SERVER, handler_callback={}), TypeError,
     "handler_callback must be callable or None, not dict"),
    ("tube_id empty", dict(settings=SERVER, tube_id=""), RuntimeError, "tube_id must not be empty (None picks one)"),
    ("target_port above 16 bits", gateway(target_host="127.0.0.1", target_port=70000), RuntimeError,
     "target_port must be a port number from 1 to 65535, not 70000"),
    ("target_port zero", gateway(target_host="127.0.0.1", target_port=0), RuntimeError,
     "target_port must be a port number from 1 to 65535, not 0"),
    ("target_port negative", gateway(target_host="127.0.0.1", target_port=-1), RuntimeError,
     "target_port must be a port number from 1 to 65535, not -1"),
    ("target_port text", gateway(target_host="127.0.0.1", target_port="22a"), RuntimeError,
     'target_port must be a port number from 1 to 65535, not "22a"'),
    ("target_host with a blank", gateway(target_host="db host", target_port=22), RuntimeError,
     'target_host must be a host name or IP address, not "db host"'),
    ("target_host a URL", gateway(target_host="http://db", target_port=22), RuntimeError,
     'target_host must be a host name or IP address, not "http://db"'),
    ("target_host empty", gateway(target_host="", target_port=22), RuntimeError,
     'target_host must be a host name or IP address, not ""'),
    ("target_host a number", gateway(target_host=5, target_port=22), RuntimeError,
     "target_host must be a host name or IP address, not 5"),
]


@pytest.mark.parametrize("kwargs,error,message", [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_bad_creation_input_is_refused_at_the_call(kwargs, error, message):
    reg = ts.registry()
    count = reg.active_tube_count()
    with pytest.raises(error) as e:
        reg.create_tube(**BASE, **kwargs)
    assert e.type is error
    assert str(e.value) == message
    assert reg.active_tube_count() == count


@pytest.mark.parametrize("target", [
    dict(target_host="127.0.0.1", target_port=22), dict(target_host="db-1.example.org.", target_port="+5432"),
    dict(target_host="[::1]", target_port=65535), dict(target_host="::1", target_port=1),
    dict(target_host="under_score", target_port=22),
])
def test_usable_gateway_targets_pass_the_checks(target):
    # The made-up offer fails in the registry, after the checks passed.
    with pytest.raises(RuntimeError) as e:
        ts.registry().create_tube(**BASE, **gateway(**target))
    assert str(e.value).startswith("Failed to create tube: "), str(e.value)
