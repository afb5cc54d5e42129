// The kernel's windows in a terminal: what a host program without a user
// interface of its own runs to watch the main process's screen (status
// lines, alarm rows, boxes), and the registry item editor on one item.
#pragma once

#include "TsExport.h"

// One line of output (CP1251) and the caller's context.
using UiPrint = void (*)(const char* line, void* context);

// Runs the windows without the engine (the main thread's mode -2), taking
// the screen messages and printing title changes, alarm rows and boxes,
// until *stop is set. 1, or 0 when the shared cache is not there.
TS_EXPORT int UiWatch(UiPrint print, void* context, const volatile int* stop);
// The commands below print what they show through `print` and the line
// that says why they failed through `fail` (through `print` when NULL).

// The registry editor on the item of `path` ('\', '/' or '%' between
// levels): prints its name and value; with `value`, stores it as Save does.
// 0 done, 1 no such item, 2 the value was refused (the reason printed).
TS_EXPORT int UiRegEdit(const char* path, const char* value, UiPrint print, UiPrint fail, void* context);
// The object-selection view in a terminal: the objects of row `kind` (0
// parameters, 1 report templates, 2 devices, 3 connections, 4 scheduler
// jobs, 5 modems) of `server`, after the editing commands of `command`
// ("add GROUP", "group PARENT", "rename ID NAME", "delete ID", "move ID
// GROUP"; NULL none), questions answered with `yes`: the tree with each
// group's elements. 0 done, 1 a command could not be carried out.
TS_EXPORT int UiSelect(int kind, const char* server, const char* command, int yes, UiPrint print, UiPrint fail,
                       void* context);
// The folder-tree selector in a terminal: the objects of `subject` of
// `server` in the groups of user `user`'s view file, after `command`
// ("addgroup", "move ID GROUP", "rename ID NAME", "get ID ATTRIBUTE", "set
// ID ATTRIBUTE VALUE"; NULL none). `user` is a user of the installation
// (TB_User). 0 done, 1 refused or failed: a view file is then left as it
// was (none is made).
TS_EXPORT int UiFolders(int user, int subject, const char* server, const char* command, UiPrint print,
                        UiPrint fail, void* context);
