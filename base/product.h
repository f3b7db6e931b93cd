#pragma once

// What the installer hands to the product it installs. The names themselves come
// from InstallerInfo; these are the arguments and fixed file names.

namespace product {

// Passed when the installer starts the product after an install.
constexpr char kArgInstallStart[] = "-installstart";
// Added to the start arguments when the user chose to start the product at boot.
constexpr char kArgStartup[] = "-startup";
// Appended to the autostart entry's command line.
constexpr char kArgAutoLaunch[] = "--autoLaunch";
// The uninstaller at the root of the payload.
constexpr char kUninstallerName[] = "Uninstall.exe";

} // namespace product
