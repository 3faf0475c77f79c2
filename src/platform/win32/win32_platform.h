// The Platform of the Windows program: DirectSound, message boxes, kernel threads
// and sleeps, and the control dialog from resource 101.
#pragma once
#include "audio/platform.h"

const Platform& win32Platform();
