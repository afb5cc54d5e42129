// Marks a function as one of the library's named exports (C linkage, visible).
#pragma once

#define TS_EXPORT extern "C" __attribute__((visibility("default")))
