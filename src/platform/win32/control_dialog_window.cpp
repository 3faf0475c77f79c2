#include "platform/win32/control_dialog_window.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "app/control_dialog.h"
#include "app/piece_area.h"

namespace {

INT_PTR CALLBACK dialogProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
  // The window shows the title of the piece the program carries.
  if (message == WM_INITDIALOG) SetDlgItemTextA(dialog, kTitleControl, pieceTitle());
  const DialogReply reply = controlDialogProc(message, wParam);
  if (reply.end) EndDialog(dialog, reply.endCode);
  return reply.result;
}

}  // namespace

int runControlDialog() {
  // Instance null: the template comes from the program's own module.
  return static_cast<int>(DialogBoxParamA(nullptr, MAKEINTRESOURCEA(kControlDialogResource), nullptr,
                                          dialogProcedure, 0));
}
