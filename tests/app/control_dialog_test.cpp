/*
 * Checks controlDialogProc's reply to each message: in these cases only the close box and the OK
 * command end the dialog, each with result 1 and its own end code, while every other message
 * returns 0 and leaves the dialog open.
 */
#include <gtest/gtest.h>

#include "app/control_dialog.h"
#include "audio/platform.h"

TEST(ControlDialog, MessageTable) {
  constexpr uint32_t kInitDialog = 0x0110;
  struct Case {
    const char* name;
    uint32_t message;
    uintptr_t wParam;
    intptr_t result;
    bool end;
    intptr_t endCode;
  };
  // The command id is taken from the low 16 bits of wParam: 0x00050001 still ends the dialog as
  // OK, while 257, whose low byte is also 1, does not.
  const Case cases[] = {
      {"close box", kMessageClose, 0, 1, true, kDialogCancel},
      {"OK", kMessageCommand, 1, 1, true, kDialogOk},
      {"OK with a notification code above", kMessageCommand, 0x00050001, 1, true, kDialogOk},
      {"Esc (IDCANCEL)", kMessageCommand, 2, 0, false, 0},
      {"Esc with a notification code above", kMessageCommand, 0x00010002, 0, false, 0},
      {"control 257 (low byte 1)", kMessageCommand, 257, 0, false, 0},
      {"init dialog", kInitDialog, 0, 0, false, 0},
      {"other message", 0x0200, 1, 0, false, 0},
  };
  for (const Case& c : cases) {
    const DialogReply reply = controlDialogProc(c.message, c.wParam);
    EXPECT_EQ(reply.result, c.result) << c.name;
    EXPECT_EQ(reply.end, c.end) << c.name;
    if (c.end) {
      EXPECT_EQ(reply.endCode, c.endCode) << c.name;
    }
  }
}
