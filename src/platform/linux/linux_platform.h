// The Platform of the Linux player: SDL2 sound, POSIX threads and sleeps, the sound
// callback's signal of play cursor moves (play_cursor_signal.h), and the dialog of
// linux_dialog.h.
#pragma once
#include "audio/platform.h"

const Platform& linuxPlatform();

// Blocks SIGINT, SIGTERM and SIGHUP in every thread started afterwards and lets one
// watcher thread take them: each closes the control dialog (exit code 0). Call first
// thing in main, before any other thread exists.
void closeDialogOnSignals();
