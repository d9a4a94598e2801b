import norvel_qel_webrtc


def test_version():
    assert norvel_qel_webrtc.__version__ == "2.2.8"
