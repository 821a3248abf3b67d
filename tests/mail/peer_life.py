"""The life every test peer here shares with TestPeers.cpp: start the server, print READY
once it listens, run until SIGTERM, then stop it."""
import signal
import threading


def serve_until_terminated(start, stop):
    """Calls start(), announces READY, waits for SIGTERM and calls stop()."""
    start()
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *args: done.set())
    print("READY", flush=True)
    done.wait()
    stop()
