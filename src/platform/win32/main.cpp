// The Windows program: plays the built-in song, looping, while its dialog is on
// screen; the process ends with 1 when the dialog ended with OK, otherwise 0.
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "app/run_program.h"
#include "platform/win32/win32_platform.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  // Nothing is stopped or freed first: the sound ends with the process.
  ExitProcess(runProgram(win32Platform()));
}
