"""The credentials module: the secrets the platform holds for each cloud provider.

The sync loop asks `has_credentials(provider)` for the providers the cloud module lists and syncs
only when one of them has a secret. Code that talks to a cloud borrows the secret through
`with_secret` for the length of one call. This is the store's least real form: in memory, filled
by the host, never persisted::

    from tarnwick_platform import credentials
    credentials.set_credentials("aws", secret_from_the_vault)
    credentials.with_secret("aws", lambda secret: client.authenticate(secret))

A secret is never logged, printed, shown in a repr or put in an exception message by this module.
A secret given as bytes or bytearray is kept in a bytearray that is zeroed when it is replaced or
removed; Python cannot wipe a str, so prefer bytes for secrets that must not linger in memory.

Thread-safety: every function may be called from any thread at any time.
"""

import threading

__all__ = [
    "set_credentials",
    "remove_credentials",
    "clear_credentials",
    "has_credentials",
    "with_secret",
]

# Marks the least real form that ships for demos and tests: the control plane refuses to bind it
# while a service's own tarnwick_platform package with this module is elsewhere on sys.path.
__tarnwick_stock__ = True


class _Secret:
    """Holds one secret; shows nothing of it."""

    __slots__ = ("value",)

    def __init__(self, value):
        self.value = bytearray(value) if isinstance(value, (bytes, bytearray)) else value

    def wipe(self):
        if isinstance(self.value, bytearray):
            self.value[:] = bytes(len(self.value))

    def __repr__(self):
        return "<secret>"


_lock = threading.Lock()
_store = {}


def set_credentials(provider, secret):
    """Stores `secret` (str, bytes or bytearray) for `provider`, replacing any stored before."""
    if not isinstance(provider, str) or not provider:
        raise ValueError("set_credentials: the provider needs a non-empty name")
    if not isinstance(secret, (str, bytes, bytearray)):
        raise TypeError(
            f"set_credentials: the secret for {provider!r} must be str, bytes or bytearray, "
            f"not {type(secret).__name__}"
        )
    new = _Secret(secret)
    with _lock:
        old = _store.get(provider)
        _store[provider] = new
    if old is not None:
        old.wipe()


def remove_credentials(provider):
    """Removes and wipes the credentials of `provider`; nothing happens when there are none."""
    with _lock:
        old = _store.pop(provider, None)
    if old is not None:
        old.wipe()


def clear_credentials():
    """Removes and wipes every stored secret."""
    with _lock:
        old = list(_store.values())
        _store.clear()
    for secret in old:
        secret.wipe()


def has_credentials(provider):
    """True when a non-empty secret is stored for `provider` (exact, case-sensitive name)."""
    with _lock:
        secret = _store.get(provider)
    return secret is not None and len(secret.value) > 0


def with_secret(provider, use):
    """Calls `use(secret)` once when a non-empty secret is stored for `provider` and returns True;
    returns False otherwise. Whatever `use` raises propagates. Do not keep the secret."""
    with _lock:
        secret = _store.get(provider)
    if secret is None or len(secret.value) == 0:
        return False
    use(bytes(secret.value) if isinstance(secret.value, bytearray) else secret.value)
    return True
