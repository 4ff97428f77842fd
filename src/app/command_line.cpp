/*
 * Turns the argument list into a CommandLine: the installation root, the one mode picked by fixed
 * precedence, and, for the reset-admin-file mode, its request and result paths. has and valueOf
 * both treat an option as the whole argument or as "option=" followed by text, so "--reset-admin"
 * never matches "--reset-admin-file". Only a valueless --root or --reset-admin-file sets an error,
 * and the first error is kept. usageText returns fixed help text.
 */
#include "app/command_line.h"

#include <algorithm>
#include <utility>

namespace app {
namespace {

// "--root" matches "--root" and "--root=/x" but not "--rooted".
bool has(const std::vector<std::string>& args, const std::string& option) {
  return std::any_of(args.begin(), args.end(),
                     [&](const std::string& a) { return a == option || a.rfind(option + "=", 0) == 0; });
}

// nullopt: option absent. Some(""): present without a value.
std::optional<std::string> valueOf(const std::vector<std::string>& args, const std::string& option) {
  // The first occurrence decides: "--root=/x" and "--root /x" give "/x", while "--root=", a
  // trailing "--root" and "--root --console" give an empty value.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].rfind(option + "=", 0) == 0) return args[i].substr(option.size() + 1);
    if (args[i] != option) continue;
    if (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) return args[i + 1];
    return std::string();
  }
  return std::nullopt;
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  cl.args = args;

  // A present but valueless --root leaves root unset and records an error.
  if (auto root = valueOf(args, "--root")) {
    if (root->empty()) {
      cl.error = "--root needs a directory";
    } else {
      cl.root = *root;
    }
  }

  // The order is the precedence: the first entry found wins, so "--console --help" selects Help.
  static const std::pair<const char*, Mode> kModes[] = {
      {"--help", Mode::Help},
      {"--version", Mode::Version},
      {"--reset-admin-file", Mode::ResetAdminFile},
      {"--reset-admin", Mode::ResetAdmin},
      {"--install-service", Mode::InstallService},
      {"--uninstall-service", Mode::UninstallService},
      {"--restart-service", Mode::RestartService},
      {"--stop-service", Mode::StopService},
      {"--console", Mode::Console},
  };
  for (const auto& [option, mode] : kModes) {
    if (has(args, option)) {
      cl.mode = mode;
      break;
    }
  }

  // The request path is read only in this mode, and an earlier --root error is not overwritten; an
  // empty result-file value is ignored.
  if (cl.mode == Mode::ResetAdminFile) {
    auto file = valueOf(args, "--reset-admin-file");
    if (!file || file->empty()) {
      if (cl.error.empty()) cl.error = "--reset-admin-file needs the path of a request file";
    } else {
      cl.resetAdminFile = *file;
    }
    if (auto result = valueOf(args, "--reset-admin-result-file"); result && !result->empty()) {
      cl.resetAdminResultFile = *result;
    }
  }
  return cl;
}

std::string usageText() {
  return "Usage: tavikasset-native-service [--root DIR] [MODE]\n"
         "\n"
         "Modes:\n"
         "  --console                     run in the foreground (Ctrl-C stops)\n"
         "  --install-service             install or update the system service and start it\n"
         "  --uninstall-service           stop and remove the system service (its account and files stay)\n"
         "  --restart-service             stop, then start the system service\n"
         "  --stop-service                stop the system service\n"
         "  --reset-admin ['{\"username\":...,\"password\":...}']\n"
         "                                reset the administrator credentials\n"
         "  --reset-admin-file PATH [--reset-admin-result-file PATH]\n"
         "                                reset them from a request file, writing the outcome\n"
         "  --help, --version\n"
         "\n"
         "Options:\n"
         "  --root DIR                    installation root (default: the executable's directory)\n"
         "\n"
         "Without a mode the server runs as the system service when systemd started it.\n";
}

}  // namespace app
