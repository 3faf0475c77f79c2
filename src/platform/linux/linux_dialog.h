// The control dialog and the message boxes of the Linux player. With a display they
// are SDL message boxes; without one the dialog is the terminal (Enter = OK, end of
// input = close) and messages go to stderr.
#pragma once
#include <cstdint>

// True when DISPLAY or WAYLAND_DISPLAY names a display that SDL's video can open.
bool haveDisplay();

// Shows the control dialog until it ends; returns the value it ended with
// (kDialogOk for OK, kDialogCancel for a close).
int runLinuxDialog();

// Closes the dialog as its close box would, from any thread (a signal, for example).
// Works before the dialog is shown too: it then ends as soon as it appears.
void closeLinuxDialog();

// A modal message without an owner window; style as for the device's messages.
void showLinuxMessage(const char* text, const char* caption, uint32_t style);
