"""The Tarnwick platform's backend package.

`tarnwick_platform.control_plane` is the control plane (a compiled extension); `registry`, `cloud`
and `credentials` are its neighbours, in their least real form. A host that has real ones puts
its own modules of the same names in their place.
"""
