"""Polling for a state that another process or thread brings about."""
import time


def wait_until(condition, what="condition", timeout=15.0, interval=0.01, tolerate=()):
    """The first true value of condition(); AssertionError naming `what` after
    `timeout` seconds. Exceptions of the types in `tolerate` count as false
    (AT-SPI objects come and go while windows build)."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            value = condition()
        except tolerate:
            value = None
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(interval)
