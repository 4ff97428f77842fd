/*
 * Turns the process arguments into one run mode and carries it out, returning the exit code.
 * runProcess parses the command line, applies --root before anything else, and wires features. It
 * then switches on the mode: help and version print; the recovery modes set the log path and run
 * administrator recovery; the service modes drive the systemd service control; the console and
 * default modes start the runtime. A launch with no mode starts the runtime only when systemd
 * started the process, and is otherwise refused with exit code 2.
 */
#include "app/entry.h"

#include <filesystem>
#include <iostream>

#include "app/command_line.h"
#include "app/recovery.h"
#include "app/runtime.h"
#include "app/service_ops.h"
#include "app/wiring.h"
#include "core/build_info.h"
#include "core/config.h"
#include "core/log.h"
#include "core/paths.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace app {
namespace {

// Sets the log path first so the refusal also reaches the log, and a configuration error only
// loses that line. Exit code 2 keeps this refusal apart from the 1 returned for other failures.
int blockedDirectLaunch() {
  try {
    core::setLogPath(core::loadNativeIniSettings().logPath);
  } catch (const core::ConfigError&) {
    // The message below still reaches the operator.
  }
  core::appendLog("Blocked direct launch of tavikasset-native-service.exe without --console.");
  std::cerr << "塔维克资产管理后端服务\n\n"
            << "请不要直接启动 tavikasset-native-service.exe。\n\n"
               "正式安装环境必须由 Windows 服务托管启动；如需前台调试，请显式追加 --console 参数。\n";
  return 2;
}

// Recovery writes the configuration like the server does: the log path and the listening port (the default
// public address) come from the INI file.
void loadSettingsForTools() {
  try {
    core::setLogPath(core::loadNativeIniSettings().logPath);
  } catch (const core::ConfigError&) {
    // Recovery still runs; only its log line is lost.
  }
}

// installOrUpdateService fills failure when it returns false. A ConfigError thrown while building
// the control or the definition is caught, written to the install log and reported the same way.
// An empty failure sends the operator to the install log, and every failure prints the debug file
// path.
int installFromCommandLine() {
  std::string failure;
  try {
    auto control = platform::makeSystemdServiceControl();
    const auto definition = serviceDefinitionFor(platform::executablePath());
    if (installOrUpdateService(*control, definition, &failure)) {
      std::cout << "Service " << platform::kServiceName << " installed and running as user "
                << definition.user << "; its files are in " << definition.root << "\n";
      return 0;
    }
  } catch (const core::ConfigError& error) {
    failure = error.what();
    writeInstallLog("ERROR", "InstallOrUpdateService", failure);
  }
  std::cerr << "Installing the service failed: " << (failure.empty() ? "see the install log" : failure)
            << "\nDetails: " << core::rootFile("install-service-debug.txt") << "\n";
  return 1;
}

}  // namespace

int runProcess(const std::vector<std::string>& args) {
  const CommandLine cl = parseCommandLine(args);
  if (!cl.error.empty()) {
    std::cerr << cl.error << "\n\n" << usageText();
    return 1;
  }
  if (cl.root) {
    std::error_code ec;
    std::filesystem::create_directories(*cl.root, ec);
    auto absolute = std::filesystem::absolute(*cl.root, ec);
    if (ec) {
      std::cerr << "--root: cannot use " << *cl.root << ": " << ec.message() << "\n";
      return 1;
    }
    // The root is made absolute and normalized before wireFeatures, so every later step sees one
    // spelling of it; for example, --root ./data/../srv run from /opt becomes /opt/srv.
    core::setInstallRoot(absolute.lexically_normal().string());
  }
  wireFeatures();

  switch (cl.mode) {
    case Mode::Help:
      std::cout << usageText();
      return 0;
    case Mode::Version:
      std::cout << "tavikasset-native-service " << core::productVersion() << " (" << core::buildId() << ")\n";
      return 0;
    case Mode::ResetAdminFile:
      loadSettingsForTools();
      return runFileRecovery(*cl.resetAdminFile, cl.resetAdminResultFile);
    case Mode::ResetAdmin:
      loadSettingsForTools();
      return runInteractiveRecovery(cl.args, std::cout);
    case Mode::InstallService:
      return installFromCommandLine();
    case Mode::UninstallService: {
      auto control = platform::makeSystemdServiceControl();
      return uninstallService(*control) ? 0 : 1;
    }
    case Mode::RestartService: {
      auto control = platform::makeSystemdServiceControl();
      return restartService(*control) ? 0 : 1;
    }
    case Mode::StopService: {
      auto control = platform::makeSystemdServiceControl();
      return stopService(*control) ? 0 : 1;
    }
    case Mode::Console:
      return runRuntime(false);
    case Mode::Default:
      if (platform::startedBySystemd()) return runRuntime(true);
      return blockedDirectLaunch();
  }
  // Reached only when cl.mode holds a value that none of the cases names.
  return 1;
}

}  // namespace app
