"""The Tarnwick platform's backend package, with the control plane's stock neighbours.

`tarnwick_platform.control_plane` is the control plane (a Python module over its compiled core
`_control_plane`, installed from their own wheel); `registry`, `cloud` and `credentials` here are its neighbours in their least real
form, for demos and tests (the distribution tarnwick-platform-stock-neighbours). A backend
service has its own package of this name with its own neighbours and installs only the control
plane into it (README: Installing into a Python service).
"""
