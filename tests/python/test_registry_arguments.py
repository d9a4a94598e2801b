"""Arguments are checked before any work: a wrong kind or a missing one
raises TypeError, a number out of range OverflowError, and nothing changes."""
import pytest

import tunnel_support as ts

CREATE = dict(conversation_id="c", settings={"conversationType": "tunnel"}, trickle_ice=True,
              callback_token="t", vrelay_server="relay.invalid", client_version="1")


def create_with(**changes):
    kw = dict(CREATE)
    for k, v in changes.items():
        if v is KeyError:
            kw.pop(k)
        else:
            kw[k] = v
    return lambda r: r.create_tube(**kw)


CASES = [
    ("create_tube: settings missing", create_with(settings=KeyError)),
    ("create_tube: conversation_id bytes", create_with(conversation_id=b"c")),
    ("create_tube: trickle_ice int", create_with(trickle_ice=1)),
    ("create_tube: callback_token None", create_with(callback_token=None)),
    ("create_tube: client_version int", create_with(client_version=5)),
    ("create_tube: offer bytes", create_with(offer=b"x")),
    ("create_tube: enable_multi_channel str", create_with(enable_multi_channel="yes")),
    ("create_tube: unknown keyword", create_with(colour="red")),
    ("create_offer: tube_id int", lambda r: r.create_offer(1)),
    ("create_answer: missing", lambda r: r.create_answer()),
    ("set_remote_description: sdp missing", lambda r: r.set_remote_description("t")),
    ("set_remote_description: is_answer int", lambda r: r.set_remote_description("t", "AA==", 1)),
    ("add_ice_candidate: candidate bytes", lambda r: r.add_ice_candidate("t", b"c")),
    ("add_ice_candidate: surplus argument", lambda r: r.add_ice_candidate("t", "c", "x")),
    ("close_tube: reason negative", lambda r: r.close_tube("t", -1)),
    ("close_tube: reason above 16 bits", lambda r: r.close_tube("t", 65536)),
    ("close_tube: reason str", lambda r: r.close_tube("t", "1")),
    ("close_tube: reason float", lambda r: r.close_tube("t", 1.0)),
    ("cleanup_tubes: a lone str", lambda r: r.cleanup_tubes("abc")),
    ("cleanup_tubes: a non-str item", lambda r: r.cleanup_tubes(["a", 1])),
    ("close_connection: reason 70000", lambda r: r.close_connection("c", 70000)),
    ("open_handler_connection: conn_no above 32 bits", lambda r: r.open_handler_connection("c", 2**32)),
    ("open_handler_connection: conn_no negative", lambda r: r.open_handler_connection("c", -1)),
    ("open_handler_connection: payload str", lambda r: r.open_handler_connection("c", 1, "abc")),
    ("open_handler_connection: payload item above 255", lambda r: r.open_handler_connection("c", 1, [1, 256])),
    ("close_handler_connection: reason missing", lambda r: r.close_handler_connection("c", 5)),
    ("close_handler_connection: reason above 16 bits", lambda r: r.close_handler_connection("c", 5, 65536)),
    ("send_handler_data: bytearray", lambda r: r.send_handler_data("c", 1, bytearray(b"x"))),
    ("send_handler_data: conn_no str", lambda r: r.send_handler_data("c", "1", b"x")),
    ("set_server_mode: int", lambda r: r.set_server_mode(1)),
    ("associate_conversation: connection_id missing", lambda r: r.associate_conversation("t")),
    ("tube_found: int", lambda r: r.tube_found(1)),
    ("find_tubes: None", lambda r: r.find_tubes(None)),
    ("get_tube_status: bytes", lambda r: r.get_tube_status(b"t")),
    ("get_connection_state: missing", lambda r: r.get_connection_state()),
    ("tube_id_from_connection_id: int", lambda r: r.tube_id_from_connection_id(3)),
    ("get_tube_id_by_conversation_id: None", lambda r: r.get_tube_id_by_conversation_id(None)),
    ("get_conversation_ids_by_tube_id: list", lambda r: r.get_conversation_ids_by_tube_id(["t"])),
    ("all_tube_ids: surplus argument", lambda r: r.all_tube_ids(1)),
    ("cleanup_all: surplus argument", lambda r: r.cleanup_all(True)),
    ("close_handler_connection: conn_no negative", lambda r: r.close_handler_connection("c", -5, None)),
    ("send_handler_data: conn_no above 32 bits", lambda r: r.send_handler_data("c", 2**32, b"x")),
    ("post_connection_state: recording_duration above 64 bits",
     lambda r: r.post_connection_state("TEST_MODE_QZV_CONFIG", "s", "t", recording_duration=2**64)),
    ("post_connection_state: recording_duration negative",
     lambda r: r.post_connection_state("TEST_MODE_QZV_CONFIG", "s", "t", recording_duration=-1)),
    ("post_connection_state: recording_duration float",
     lambda r: r.post_connection_state("TEST_MODE_QZV_CONFIG", "s", "t", recording_duration=1.0)),
]


# Integers outside their parameter's width: OverflowError; every other case TypeError.
OVERFLOW = {
    "close_tube: reason negative", "close_tube: reason above 16 bits", "close_connection: reason 70000",
    "open_handler_connection: conn_no above 32 bits", "open_handler_connection: conn_no negative",
    "close_handler_connection: reason above 16 bits", "close_handler_connection: conn_no negative",
    "send_handler_data: conn_no above 32 bits", "post_connection_state: recording_duration above 64 bits",
    "post_connection_state: recording_duration negative",
}


@pytest.mark.parametrize("call,error", [(c, OverflowError if n in OVERFLOW else TypeError) for n, c in CASES],
                         ids=[n for n, _ in CASES])
def test_bad_argument_is_refused_before_any_work(call, error):
    reg = ts.registry()
    tubes = sorted(reg.all_tube_ids())
    convs = {t: sorted(reg.get_conversation_ids_by_tube_id(t)) for t in tubes}
    with pytest.raises(error) as e:
        call(reg)
    assert e.type is error
    assert sorted(reg.all_tube_ids()) == tubes
    assert {t: sorted(reg.get_conversation_ids_by_tube_id(t)) for t in tubes} == convs


@pytest.mark.parametrize("name,call,message", [
    ("client_version omitted", create_with(client_version=KeyError), "client_version is required and must be provided"),
    ("settings a list", create_with(settings=[("conversationType", "tunnel")]), "Settings parameter must be a dictionary."),
])
def test_create_tube_refusals_leave_no_tube(name, call, message):
    reg = ts.registry()
    count = reg.active_tube_count()
    with pytest.raises(RuntimeError) as e:
        call(reg)
    assert str(e.value) == message
    assert reg.active_tube_count() == count


@pytest.mark.parametrize("call,message", [
    (lambda r: r.open_handler_connection("conv-none", 0), "Failed to open handler connection: conn_no 0 is the control connection"),
    (lambda r: r.close_handler_connection("conv-none", 0, None), "Failed to close handler connection: conn_no 0 is the control connection"),
    (lambda r: r.send_handler_data("conv-none", 0, b"x"), "Failed to queue handler data: conn_no 0 is the control connection"),
], ids=["open", "close", "send"])
def test_handler_methods_refuse_the_control_connection(call, message):
    with pytest.raises(RuntimeError) as e:
        call(ts.registry())
    assert str(e.value) == message
