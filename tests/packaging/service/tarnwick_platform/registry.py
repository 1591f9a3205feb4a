"""The service's trust registry: records every heartbeat it is asked to read."""

from datetime import datetime

CALLS = []


class TrustRegistry:
    def __init__(self, nodes, agents):
        self._nodes, self._agents = list(nodes), list(agents)

    def list_nodes(self):
        return self._nodes

    def list_agents(self):
        return self._agents


def _parse_timestamp(value):
    CALLS.append(("_parse_timestamp", value))
    return datetime.fromisoformat(value) if isinstance(value, str) else None
