#pragma once
// Logging set-up of the program: standard output now; the start-up adds the rolling file.

namespace quorvella_app {

// Level "info" unless QUORVELLA_LOG names another (error, warn, info, debug, trace);
// no colours when NO_COLOR is set.
void init_logging();

}  // namespace quorvella_app
