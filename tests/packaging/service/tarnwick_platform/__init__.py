"""A backend service's own tarnwick_platform package, as the fresh-clone test builds one.

Its registry, cloud and credentials modules stand for the service's real ones; the control
plane, installed from its wheel into the service's environment, joins this package through the
line below (README: Installing into a Python service).
"""

__path__ = __import__("pkgutil").extend_path(__path__, __name__)
