"""Uses the module the way a host process does: import it, route its log
records into Python's logging, read its version and close reasons, and shut
its runtime down before exit."""
import logging
import sys
import time

import norvel_qel_webrtc as nqw


class Collector(logging.Handler):
    def __init__(self):
        super().__init__(level=logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)


def main():
    logging.basicConfig(level=logging.DEBUG, stream=sys.stdout,
                        format="%(levelname)-7s %(name)s: %(message)s")
    collector = Collector()
    logging.getLogger("norvel_qel_webrtc").addHandler(collector)

    print(f"norvel_qel_webrtc {nqw.__version__}")
    print("exports:", ", ".join(nqw.__all__))

    nqw.initialize_logger("demo-host", verbose=True, level=logging.DEBUG)
    nqw.set_verbose_logging(False)

    deadline = time.time() + 5
    while time.time() < deadline and not any(
            r.getMessage().startswith("Verbose logging disabled") for r in collector.records):
        time.sleep(0.02)
    print(f"received {len(collector.records)} log records from the module")

    R = nqw.PyCloseConnectionReason
    for reason in (R.Normal, R.Timeout, R.ConnectionLost, R.SecurityThreat):
        print(f"  {reason!r} = {reason.value()}")
    print("  from_code(3) ->", repr(R.from_code(3)))

    nqw.shutdown_runtime_from_python()

    if not collector.records:
        print("no log records arrived", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
