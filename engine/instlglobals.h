#pragma once

// Whether the installed product starts at boot. False at process start; the window
// sets it from its start-at-boot box before it starts the install worker, which
// reads it during registration. Silent installs never set it.
extern bool startUpEnabled;
