"""The cloud module: the catalogue of cloud providers that have an API, and the inventory sync.

The control plane asks it which providers have an API (before each sync, to see whether any of
them has credentials) and calls `sync_all(registry)` as its default sync callback. This is its
least real form: the host fills the catalogue and installs the code that actually pulls an
inventory into the registry::

    from tarnwick_platform import cloud
    cloud.register_provider("aws")
    cloud.install_inventory_source(lambda registry: registry.replace(nodes, agents))

Thread-safety: every function may be called from any thread at any time, also while the loops run.
`sync_all` runs the source without holding this module's lock, so a source may call back into it.
"""

import threading

__all__ = [
    "providers_with_api",
    "register_provider",
    "unregister_provider",
    "clear_providers",
    "install_inventory_source",
    "sync_all",
]

# Marks the least real form that ships for demos and tests: the control plane refuses to bind it
# while a service's own tarnwick_platform package with this module is elsewhere on sys.path.
__tarnwick_stock__ = True

_lock = threading.Lock()
_providers = []
_inventory_source = None


def providers_with_api():
    """The providers registered as having an API, in the order of registration (a new list)."""
    with _lock:
        return list(_providers)


def register_provider(provider):
    """Adds `provider` at the end of the catalogue; one already there keeps its place."""
    if not isinstance(provider, str) or not provider:
        raise ValueError(f"register_provider: a provider needs a non-empty name, got {provider!r}")
    with _lock:
        if provider not in _providers:
            _providers.append(provider)


def unregister_provider(provider):
    """Removes `provider` from the catalogue; nothing happens when it is not there."""
    with _lock:
        if provider in _providers:
            _providers.remove(provider)


def clear_providers():
    """Empties the catalogue."""
    with _lock:
        _providers.clear()


def install_inventory_source(source):
    """Installs `source(registry)` as the code `sync_all` runs; None uninstalls."""
    global _inventory_source
    if source is not None and not callable(source):
        raise TypeError(f"install_inventory_source: {source!r} is not callable")
    with _lock:
        _inventory_source = source


def sync_all(registry):
    """Runs the installed inventory source with `registry`; does nothing when none is installed.

    Whatever the source raises reaches the caller unchanged.
    """
    with _lock:
        source = _inventory_source
    if source is not None:
        source(registry)
