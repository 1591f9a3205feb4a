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

import re
import threading
from datetime import datetime, timedelta, timezone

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


# YYYY-MM-DD, T/t/space, HH:MM:SS, optional .fraction of 1-9 digits, then Z/z or +HH:MM/-HH:MM.
# ASCII digits only ([0-9], not \d, which also matches other scripts' digits).
_RFC3339 = re.compile(
    r"([0-9]{4})-([0-9]{2})-([0-9]{2})[Tt ]([0-9]{2}):([0-9]{2}):([0-9]{2})"
    r"(?:\.([0-9]{1,9}))?(?:([Zz])|([+-])([0-9]{2}):([0-9]{2}))"
)


def _parse_timestamp(value):
    """Reads a raw "last_heartbeat" value into an aware datetime, or None.

    Accepted: an aware datetime, returned as it is, and RFC 3339 date-time text such as
    "2026-12-31T04:24:37.123456Z" or "2026-12-31 06:24:37+02:00" (the fraction is truncated to
    the microsecond; no leap second; a zone is required). Anything else (None, a naive datetime,
    a number, text of another form, a date that does not exist) gives None, so that one agent with
    a bad heartbeat is skipped instead of failing the pass for the whole fleet. Never raises.
    """
    if isinstance(value, datetime):
        return value if value.utcoffset() is not None else None
    if not isinstance(value, str):
        return None
    match = _RFC3339.fullmatch(value)
    if match is None:
        return None
    year, month, day, hour, minute, second, fraction, utc, sign, off_hour, off_minute = (
        match.groups()
    )
    if utc:
        zone = timezone.utc
    else:
        if int(off_hour) > 23 or int(off_minute) > 59:
            return None
        offset = timedelta(hours=int(off_hour), minutes=int(off_minute))
        zone = timezone(-offset if sign == "-" else offset)
    microsecond = int((fraction or "").ljust(6, "0")[:6])
    try:
        return datetime(
            int(year), int(month), int(day), int(hour), int(minute), int(second), microsecond, zone
        )
    except ValueError:  # no such date or time (2026-02-30, 24:00:00, second 60, year 0000)
        return None
