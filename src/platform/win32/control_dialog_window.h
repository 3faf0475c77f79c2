// The control dialog as a real window: dialog resource 101 run by DialogBoxParamA
// with the portable dialog procedure.
#pragma once

inline constexpr int kControlDialogResource = 101;
inline constexpr int kTitleControl = 100;  // the static text that shows the piece's title (songplayer.rc)

// Runs the modal dialog until it ends; returns DialogBoxParamA's result (1 for
// OK, 2 for a close, -1 or 0 when the dialog could not be made).
int runControlDialog();
