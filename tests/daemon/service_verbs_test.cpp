// The command-line verbs, with systemd replaced by a folder of the test's own
// and a stand-in for systemctl.
#include <gtest/gtest.h>

#include "daemon_harness.h"

namespace velmoriad::testing {
namespace {

// Result of one daemon run. An empty status never equals 0 or 1, so a run that does not end in
// time fails every status check below.
struct VerbRun {
  std::optional<int> status;
  std::string output;
};

// Runs DAEMON_BINARY with the given verbs as argv[1..] and the given environment, and waits at
// most 10 s. The log folder is a TempDir that lives only for this call.
VerbRun runVerbs(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
  TempDir logDir;
  std::vector<std::string> argv{DAEMON_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess p(argv, logDir.path() / "out.log", std::move(env));
  VerbRun run;
  run.status = p.wait(std::chrono::seconds(10));
  // Output has to be read here, before logDir and its out.log are removed when the function
  // returns.
  run.output = p.output();
  return run;
}

TEST(ServiceVerbs, UnknownVerbIsFatal) {
  // The extra argument shows that an unknown verb fails whatever follows it.
  auto run = runVerbs({"debug", "ignored"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.output.find("Error en comando debug: Unknown action debug\n"), std::string::npos) << run.output;
}

TEST(ServiceVerbs, InstallWritesOneUnitAndRefusesASecond) {
  TempDir units;
  TempDir tools;
  // Records every systemctl call instead of talking to systemd.
  auto fake = tools.path() / "systemctl";
  {
    std::ofstream f(fake);
    // The fake appends its arguments, one line per call, to a "calls" file, so the test can search
    // it for the enable call.
    f << "#!/bin/sh\necho \"$@\" >> " << (tools.path() / "calls").string() << "\n";
  }
  // Without the execute bits the daemon could not run the fake.
  std::filesystem::permissions(fake, std::filesystem::perms(0755));
  // Both variables send the daemon to the test's own unit folder and fake systemctl.
  std::map<std::string, std::string> env{{"VELMORIAD_SYSTEMD_DIR", units.path().string()},
                                         {"VELMORIAD_SYSTEMCTL", fake.string()}};

  auto first = runVerbs({"install"}, env);
  EXPECT_EQ(first.status, 0) << first.output;
  // A successful install prints nothing.
  EXPECT_EQ(first.output, "");
  auto unit = readFile(units.path() / "Velmoriad_Network_Service.service");
  EXPECT_NE(unit.find("Description=Motor invisible de red para Velmoriad Network.\n"), std::string::npos);
  EXPECT_NE(unit.find(std::string("ExecStart=") + DAEMON_BINARY + "\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("WantedBy=multi-user.target"), std::string::npos);
  EXPECT_NE(readFile(tools.path() / "calls").find("enable Velmoriad_Network_Service.service"), std::string::npos);

  // The unit file from the first install is still in place, so a second install must fail with
  // status 1.
  auto second = runVerbs({"install"}, env);
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.output.find("Error en comando install: Failed to install Velmoriad Network Service: "),
            std::string::npos)
      << second.output;

  // Uninstall removes the unit file; a second uninstall has nothing to remove and fails with
  // status 1.
  EXPECT_EQ(runVerbs({"uninstall"}, env).status, 0);
  EXPECT_FALSE(std::filesystem::exists(units.path() / "Velmoriad_Network_Service.service"));
  auto again = runVerbs({"uninstall"}, env);
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.output.find("Error en comando uninstall: Failed to uninstall Velmoriad Network Service: "),
            std::string::npos);
}

TEST(ServiceVerbs, ServiceManagerFailuresAreReported) {
  // The shell utility false exits with status 1, so every verb that calls systemctl sees that
  // status.
  std::map<std::string, std::string> env{{"VELMORIAD_SYSTEMCTL", "false"}};
  // Each verb is a std::string so it can be joined into the expected message.
  for (std::string verb : {"start", "stop", "restart"}) {
    auto run = runVerbs({verb}, env);
    EXPECT_EQ(run.status, 1) << verb;
    EXPECT_NE(run.output.find("Error en comando " + verb + ": Failed to " + verb +
                              " Velmoriad Network Service: exit status 1"),
              std::string::npos)
        << run.output;
  }
}

}  // namespace
}  // namespace velmoriad::testing
