// The binding's seam to its Python neighbours and to the standard library.
//
// `bind_neighbours(module)` runs once, at import. It imports `tarnwick_platform.registry`,
// `tarnwick_platform.cloud` and `tarnwick_platform.credentials` and binds `TrustRegistry`,
// `_parse_timestamp`, `sync_all` and `has_credentials` as attributes of the module, as
// `from ... import ...` would; a missing module or name fails the import with an ImportError that
// names it. The selection and the loops then read `_parse_timestamp` and `has_credentials` from the
// module's namespace at each use (so a host or a test that rebinds them there is heard), and
// `providers_with_api` from the cloud module at each credentials check.
//
// It also sets `bound_modules`, a dict of each bound module's name to its file, and refuses the
// import (ImportError saying what to do) when the modules it found are the stock neighbours that
// ship for demos and tests (they carry `__tarnwick_stock__ = True`) while another
// `tarnwick_platform` package with modules of those names (not one more copy of ours) is elsewhere
// on `sys.path`: a service whose own neighbours lose to ours would otherwise run against an empty
// registry unawares.
//
// Everything kept here lives until the process ends (never released), so that a loop thread still
// running while the interpreter shuts down never finds it freed.
//
// Contract of the accessors: the GIL is held; they throw py::error_already_set (NameError for a
// name deleted from the module, AttributeError for `providers_with_api`).
#pragma once

#include <pybind11/pybind11.h>

namespace tarnwick_platform::python {

namespace py = pybind11;

void bind_neighbours(py::module_& module);

// The module attribute `name` as it stands now (NameError when it is gone).
py::object module_global(const char* name);

py::object parse_timestamp_fn();     // control_plane._parse_timestamp, read now
py::object has_credentials_fn();     // control_plane.has_credentials, read now
py::object sync_all_fn();            // control_plane.sync_all, read now
py::object providers_with_api_fn();  // tarnwick_platform.cloud.providers_with_api, read now

py::handle utc();            // datetime.timezone.utc
py::handle datetime_type();  // datetime.datetime
py::object utc_now();        // datetime.datetime.now(datetime.timezone.utc)

}  // namespace tarnwick_platform::python
