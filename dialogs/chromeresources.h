#pragma once

// Registers the pictures and the window icon. They are compiled into this static
// library, whose resource initialiser the linker would otherwise leave out of programs
// that never name it.
void initChromeResources();
