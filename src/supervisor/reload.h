#pragma once
#include <string>

#include "core/error.h"
#include "core/state.h"

namespace kelod {

// Brings the cached package (st.paths) up to the one the info service names
// (download only when the MD5s differ), terminates the plug-in (SIGTERM, up
// to 3 s until it is gone, SIGKILL) and launches it afresh. Before the
// launch, a failure leaves the running plug-in alone; when it cannot tell
// whether the old plug-in is gone, it launches nothing and puts the update
// flag back for the next health check. Supervision task only.
Error hotReload(state& st);

// Stops the plug-in (SIGINT, up to 3 s, SIGKILL), forgets the binding (serial
// file, work directory, cached activation status, pid file, whoami file),
// rewrites the compatibility files and launches the plug-in again from the
// cached package. When it cannot tell whether the plug-in stopped, it
// changes nothing and puts the uninstall flag back for the next health
// check. Supervision task only.
Error resetToInitialState(state& st);

}  // namespace kelod
