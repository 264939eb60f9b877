#pragma once
// The launcher's window system on macOS: AppKit's shared application, its main menu, and the
// window of WalletAppDelegate. Apple platforms only.
#include <memory>

#include "app/launcher.h"

namespace qv::app {

std::unique_ptr<LauncherDesktop> make_appkit_desktop();

}  // namespace qv::app
