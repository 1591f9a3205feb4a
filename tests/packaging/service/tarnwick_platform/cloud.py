"""The service's cloud module: one provider, and a sync that records its calls."""

import threading

CALLS = []
synced = threading.Event()


def providers_with_api():
    return ["service-cloud"]


def sync_all(registry):
    CALLS.append(("sync_all", registry))
    synced.set()
