// The control dialog's procedure, free of any window: each platform layer feeds
// it the dialog's messages and ends its dialog when the reply says so.
#pragma once
#include <cstdint>

inline constexpr uint32_t kMessageClose = 0x0010;    // WM_CLOSE
inline constexpr uint32_t kMessageCommand = 0x0111;  // WM_COMMAND

struct DialogReply {
  intptr_t result;   // what the procedure returns: 1 handled, 0 not
  bool end;          // end the dialog now...
  intptr_t endCode;  // ...with this result (kDialogOk or kDialogCancel)
};

// Close ends the dialog with kDialogCancel; the command kDialogOk (low 16 bits
// of wParam; the notification code above them is ignored) ends it with
// kDialogOk. Every other message, other commands and Esc's kDialogCancel
// included, is left alone.
DialogReply controlDialogProc(uint32_t message, uintptr_t wParam);
