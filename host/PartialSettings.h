// A settings file whose reading stopped at a line may leave the instance
// number unread, and so point the programs at another installation of the
// same store: what a program that refuses to work on it says.
#pragma once

#include <string>

// `stopped`: the file, the line and why (RgSettingsFileStopped); `outcome`:
// what the program did not do; `again`: what to run once the file is mended.
inline std::string PartialSettingsRefusal(const std::string& stopped, int instance, const char* outcome,
                                          const char* again) {
  return stopped + "; the lines not read may name another instance than " + std::to_string(instance) +
         ", another installation: " + outcome + " (make that line a comment starting with ';', or remove it, and " +
         again + ")";
}
