// The module's writable data, as a fresh load of the image would have it.
#pragma once

namespace sim {

// Puts the module's writable static data back to the bytes it had when the
// host process started, as loading the image anew for a boot would.
void ReloadModuleImage();

}  // namespace sim
