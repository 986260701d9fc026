#pragma once

namespace orvane_desktop {

// Starts the application and runs it until it ends; returns the process status.
int run(int argc, char** argv);

}  // namespace orvane_desktop
