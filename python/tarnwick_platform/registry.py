"""The trust registry: the fleet's node records and agent records, as the control plane reads them.

`TrustRegistry` keeps both lists in memory, each as one immutable tuple of dict records, and a
refresh swaps both tuples whole. A reader that holds a list keeps reading the records it got, so a
refresh never blocks a reader and never changes a list under it::

    registry = TrustRegistry(
        nodes=[{"node_id": "n1"}],
        agents=[{"node_id": "n1", "last_heartbeat": "2026-12-31T04:24:37Z"}],
    )
    registry.replace(nodes=[...], agents=[...])   # from the sync, on another thread

A node record is a dict; the control plane reads its "node_id" (text) and "lifecycle"
("decommissioned" marks a retired node). An agent record is a dict; the control plane reads its
"node_id" and "last_heartbeat". Other keys are kept and ignored. Records are stored as given, not
copied: treat a record as read-only once it is in the registry.

Thread-safety: every method may be called from any thread at any time.
"""

import threading
from datetime import datetime

__all__ = ["TrustRegistry", "_parse_timestamp"]

# Marks the least real form that ships for demos and tests: the control plane refuses to bind it
# while a service's own tarnwick_platform package with this module is elsewhere on sys.path.
__tarnwick_stock__ = True


class TrustRegistry:
    """An in-memory, thread-safe registry of node and agent records."""

    def __init__(self, nodes=(), agents=()):
        self._lock = threading.Lock()  # guards the two references only, never a read of records
        self._nodes = tuple(nodes)
        self._agents = tuple(agents)

    def list_nodes(self):
        """The node records, in registry order, as one immutable snapshot."""
        with self._lock:
            return self._nodes

    def list_agents(self):
        """The agent records, in registry order, as one immutable snapshot."""
        with self._lock:
            return self._agents

    def replace(self, nodes, agents):
        """Replaces both lists at once; readers holding the old lists keep them."""
        new_nodes, new_agents = tuple(nodes), tuple(agents)
        with self._lock:
            self._nodes, self._agents = new_nodes, new_agents

    def __repr__(self):
        nodes, agents = self.list_nodes(), self.list_agents()
        return f"<TrustRegistry: {len(nodes)} nodes, {len(agents)} agents>"


# Heartbeat text is read by `datetime.fromisoformat`, after a shape check that keeps exactly the
# RFC 3339 date-time forms the library's C++ reader accepts (src/tarnwick_platform/rfc3339.hpp):
# fromisoformat also takes other ISO 8601 forms (no seconds, week dates, a comma, "+HHMM", any
# separator) and refuses a lower-case "z", and those are the only differences. The check is a
# handful of operations on purpose: it runs once per heartbeat of every pass.
_HEADS = frozenset("--" + separator + "::" + after_seconds
                   for separator in "Tt " for after_seconds in ".Zz+-")
_SIGN_AND_COLON = frozenset(("+:", "-:"))
_fromisoformat = datetime.fromisoformat


def _parse_timestamp(value):
    """Reads a raw "last_heartbeat" value into an aware datetime, or None.

    Accepted: an aware datetime, returned as it is, and RFC 3339 date-time text in exactly the
    forms the library's C++ reader accepts, which src/tarnwick_platform/rfc3339.hpp spells out
    (as in "2026-12-31T04:24:37.123456Z" or "2026-12-31 06:24:37+02:00"; a fraction is truncated
    to the microsecond; year 0000 is refused, since a datetime has no year 0). Anything else
    (None, a naive datetime, a number, text of another form, a date or time that does not exist,
    a leap second) gives None, so that one agent with a bad heartbeat is skipped instead of
    failing the pass for the whole fleet. Never raises.
    """
    if value.__class__ is not str:
        if isinstance(value, datetime):
            return value if value.utcoffset() is not None else None
        if not isinstance(value, str):
            return None
        value = str.__str__(value)  # a str subclass is read as the text it holds
    # Positions 4, 7, 10, 13, 16 and 19: the date's dashes, the separator, the time's colons and
    # what follows the seconds.
    head = value[4:20:3]
    if head not in _HEADS:
        return None
    size = len(value)
    if head[5] == ".":
        # A fraction of 1 to 9 digits (fromisoformat checks that they are digits), then the zone.
        if value[-6:-2:3] in _SIGN_AND_COLON:
            if not 26 < size < 36:
                return None
        elif value[-1] in "Zz":
            if not 21 < size < 31:
                return None
        else:
            return None
    elif head[5] in "+-":
        if size != 25 or value[22] != ":":
            return None
    elif size != 20:
        return None
    if value[-1] == "z":
        value = value[:-1] + "Z"
    try:
        return _fromisoformat(value)
    except ValueError:  # not digits, or no such date or time (2026-02-30, 24:00:00, second 60)
        return None
