// The kernel window of the main process: its title is the newest status
// line of the eight shared status slots (shown only while there is one), and
// it answers value queries about cached objects. It lives on the UI thread
// that mainThread starts (InitDialog), together with the alarm window. Other
// code reaches it through SendKernelWindow, which stands in for finding the
// window by its class name and sending it a message.
#pragma once

#include <cstdint>
#include <string>

#include "TsExport.h"

constexpr uint32_t WM_KERNELSTATUS = 0x8064;
constexpr uint32_t kQueryValue = 0x400;  // wParam object id: the value as float bits
constexpr uint32_t kQueryTime = 0x401;   // wParam object id: the value's time
constexpr uint32_t kCloseWindow = 0x12;

// The kernel window's class name: "TesmoraKernel" and the instance number.
extern char ClassSRI[64];

// Starts the UI thread with the kernel window and the alarm window (a child
// of `host`, else a popup of its own) and waits up to 10 s until the window
// exists. Nothing when it runs already.
void InitDialog(intptr_t host);
// Closes both windows and ends the UI thread.
void EndDialog();
// True while this process has the kernel window.
bool KernelWindowExists();

// The kernel window procedure (runs on the UI thread).
intptr_t WndProc(uint32_t msg, uintptr_t wParam, intptr_t lParam);
// Finds the window of `className` and sends it the message: answered by this
// process's window, or for value queries from the shared cache as the
// window would; 0 when no window answers.
TS_EXPORT intptr_t SendKernelWindow(const char* className, uint32_t msg, uintptr_t wParam, intptr_t lParam);
// The kernel window's title and whether it is shown.
std::string KernelWindowTitle(bool* visible);

// Frees the status slots filled by process `pid` (every slot for 0) and
// tells the kernel window.
void CloseAllMessage(uint32_t pid);
// Tells the kernel window that the slots changed (1 a line set, 0 removed).
void KernelStatusChanged(int set);

// Where a window of w x h goes on a screen of sw x sh.
void CenterWindow(int sw, int sh, int w, int h, int* x, int* y);
