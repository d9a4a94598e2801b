import weakref

import pytest

from norvel_qel_webrtc import PyCloseConnectionReason as R

MEMBERS = [
    ("Normal", 0), ("Error", 1), ("Timeout", 2), ("ServerRefuse", 4), ("Client", 5),
    ("Unknown", 6), ("InvalidInstruction", 7), ("GuacdRefuse", 8), ("ConnectionLost", 9),
    ("ConnectionFailed", 10), ("TunnelClosed", 11), ("AdminClosed", 12),
    ("ErrorRecording", 13), ("GuacdError", 14), ("AIClosed", 15),
    ("AddressResolutionFailed", 16), ("DecryptionFailed", 17), ("ConfigurationError", 18),
    ("ProtocolError", 19), ("UpstreamClosed", 20),
    ("ProxyError", 21), ("HandlerError", 22), ("SecurityThreat", 23),
]


@pytest.mark.parametrize("name,code", MEMBERS)
def test_member_value_repr_and_int(name, code):
    member = getattr(R, name)
    assert member.value() == code
    assert int(member) == code
    assert repr(member) == f"PyCloseConnectionReason.{name}"


@pytest.mark.parametrize("name,code", MEMBERS)
def test_from_code_gives_equal_valued_new_object(name, code):
    got = R.from_code(code)
    assert got.value() == code
    assert repr(got) == f"PyCloseConnectionReason.{name}"
    member = getattr(R, name)
    assert got is not member
    assert got != member  # identity semantics only


def test_members_are_singletons():
    assert R.Timeout is R.Timeout
    assert R.Timeout == R.Timeout
    assert len({R.Normal, R.Normal, R.Error}) == 2


@pytest.mark.parametrize("code", [3, 24, 100, 255, 256, 65535])
def test_unknown_codes_map_to_unknown(code):
    got = R.from_code(code)
    assert got.value() == 6
    assert repr(got) == "PyCloseConnectionReason.Unknown"


@pytest.mark.parametrize("bad,error", [(-1, OverflowError), (65536, OverflowError), (2**64, OverflowError),
                                       (1.5, TypeError), ("2", TypeError), (None, TypeError)])
def test_from_code_rejects_bad_arguments(bad, error):
    with pytest.raises(error) as e:
        R.from_code(bad)
    assert e.type is error


def test_class_is_final_and_not_weakly_referenceable():
    with pytest.raises(TypeError):
        type("Sub", (R,), {})
    with pytest.raises(TypeError):
        weakref.ref(R.Normal)
    with pytest.raises(TypeError):
        weakref.ref(R.from_code(2))


def test_no_member_for_code_three_and_docs():
    names = [n for n, v in vars(R).items() if isinstance(v, R)]
    assert len(names) == 23
    assert all(getattr(R, n).value() != 3 for n in names)
    assert R.__doc__.startswith("Python-accessible enum for CloseConnectionReason\n\n")
    assert R.__doc__.endswith('registry.close_connection("connection_id", reason.value())')
    assert R.value.__doc__.endswith("Get the numeric value of the reason")
    assert R.from_code.__doc__.endswith("Create from a numeric code")


def test_value_is_read_only():
    with pytest.raises((AttributeError, TypeError)):
        R.Normal.code = 5
    assert R.Normal.value() == 0
