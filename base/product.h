#pragma once

// What the installer hands to the product it installs: the arguments and the fixed file
// names, which the packer also requires of every product. The display names come from
// InstallerInfo.

namespace product {

// Passed when the installer starts the product after an install.
constexpr char kArgInstallStart[] = "-installstart";
// Added to the start arguments when the user chose to start the product at boot.
constexpr char kArgStartup[] = "-startup";
// Appended to the autostart entry's command line.
constexpr char kArgAutoLaunch[] = "--autoLaunch";
// The product's program at the root of the payload, which the installer starts.
constexpr char kExeName[] = "tolva.exe";
// The uninstaller at the root of the payload.
constexpr char kUninstallerName[] = "Uninstall.exe";

} // namespace product
