#pragma once
// The files the server hands out to devices: the daemon for three platforms and the
// scripts of the packages. The executable carries them as read-only data (its generated
// <executable>_files.S, see tuv_embed_package_files in cmake/tuvaris.cmake): tuvaris the
// daemon builds of cmake/cross.cmake and files/, a test executable small files of its own.
// A daemon whose build was skipped has an empty slot.

#include <string_view>

namespace tuv::packages {

enum class File {
  DaemonLinuxAmd64,    // tuvarid, ELF x86-64
  DaemonLinuxArm64,    // tuvarid, ELF aarch64
  DaemonWindowsAmd64,  // tuvarid.exe, PE32+ x86-64
  StartSh,
  StopSh,
  UpdateSh,            // with the placeholder {{DEFAULT}} for the arch query value
  StartBat,
  StopBat,
  UpdateBat,
};

std::string_view Embedded(File f);

}  // namespace tuv::packages
