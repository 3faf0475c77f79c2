/*
 * Turns a close into a cancel ending and an OK command into an OK ending; every other message is
 * reported unhandled.
 */
#include "app/control_dialog.h"

#include "audio/platform.h"

DialogReply controlDialogProc(uint32_t message, uintptr_t wParam) {
  if (message == kMessageClose) return {1, true, kDialogCancel};
  if (message == kMessageCommand && (wParam & 0xFFFF) == static_cast<uintptr_t>(kDialogOk)) return {1, true, kDialogOk};
  return {0, false, 0};
}
