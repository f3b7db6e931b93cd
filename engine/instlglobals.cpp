/*
 * Gives the flag its one definition, shared by the whole process.
 */
#include "instlglobals.h"

bool startUpEnabled = false;
