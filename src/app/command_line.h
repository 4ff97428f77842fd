// The process command line: which mode runs and the values of its options. Pure; main thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace app {

enum class Mode {
  Help,
  Version,
  ResetAdminFile,
  ResetAdmin,
  InstallService,
  UninstallService,
  RestartService,
  StopService,
  Console,
  Default,  // no mode option: the service when systemd started us, otherwise a blocked direct launch
};

struct CommandLine {
  Mode mode = Mode::Default;
  std::optional<std::string> root;
  std::optional<std::string> resetAdminFile;
  std::optional<std::string> resetAdminResultFile;
  std::vector<std::string> args;  // everything after the program name
  std::string error;              // set when an option lacks its value; the process then exits 1
};

// Modes are decided in a fixed precedence (help, version, reset-admin-file, reset-admin, install, uninstall,
// restart, stop, console); "--reset-admin-file" is never "--reset-admin". A value is the next argument, or
// the text after "=" ("--root=DIR"); an empty argument or another option is no value.
CommandLine parseCommandLine(const std::vector<std::string>& args);

std::string usageText();

}  // namespace app
