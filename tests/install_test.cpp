// SPDX-License-Identifier: MIT
// Installing into a prefix of the test's own and uninstalling with
// tools/uninstall: everything the install made goes, an empty share/doc/client
// included, and nothing it did not make, whatever was there before or came
// into it meanwhile.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A command's exit status and everything it wrote on either stream.
struct Ran {
  int status = -1;
  std::string output;
};

Ran run(const std::string& command) {
  Ran ran;
  FILE* program = popen((command + " 2>&1").c_str(), "r");  // NOLINT(cert-env33-c)
  if (program == nullptr) {
    return ran;
  }
  for (int c = std::fgetc(program); c != EOF; c = std::fgetc(program)) {
    ran.output.push_back(static_cast<char>(c));
  }
  ran.status = pclose(program);
  return ran;
}

// A path as one word of a shell command; the test's own paths hold no quote.
std::string shellQuoted(const fs::path& path) {
  // Appended, not joined with +, which GCC 12 at -O3 takes for an overlap.
  std::string quoted("'");
  quoted += path.string();
  quoted += '\'';
  return quoted;
}

// Every path under root, relative to it, directories marked with a slash.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    paths.push_back(fs::relative(entry.path(), root).string() + (entry.is_directory() ? "/" : ""));
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

void createFile(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "not Client's\n";
}

// A scratch folder of the test's own: the prefix lies in it, and the record
// of the test's installs beside it, so that the build's own record is left
// as it is.
class InstallTest : public testing::Test {
 protected:
  InstallTest()
      : root_(fs::temp_directory_path() / ("client-install-test-" + std::to_string(getpid()))),
        record_(root_ / "install_record.txt") {
    fs::remove_all(root_);
    fs::create_directories(root_ / "system");
  }
  InstallTest(const InstallTest&) = delete;
  InstallTest& operator=(const InstallTest&) = delete;
  ~InstallTest() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path systemRoot() const { return root_ / "system"; }
  fs::path prefix() const { return systemRoot() / "usr" / "local"; }

  // destdir, when given, stages the install there, as a package build does.
  void install(const std::string& destdir = {}) const {
    const Ran ran =
        run((destdir.empty() ? "" : "DESTDIR=" + shellQuoted(destdir) + " ") +
            "CLIENT_INSTALL_RECORD=" + shellQuoted(record_) + " " + CMAKE_COMMAND + " --install " +
            shellQuoted(BUILD_DIR) + " --prefix " + shellQuoted(prefix()));
    ASSERT_EQ(ran.status, 0) << ran.output;
    EXPECT_EQ(ran.output.find("Warning"), std::string::npos) << ran.output;
    EXPECT_EQ(ran.output.find("Error"), std::string::npos) << ran.output;
  }

  void uninstall() const {
    const Ran ran = run(std::string(UNINSTALL_SCRIPT) + " " + shellQuoted(record_));
    ASSERT_EQ(ran.status, 0) << ran.output;
    EXPECT_EQ(ran.output, "");
  }

  fs::path root_;
  fs::path record_;
};

// What lies in the system before the install, what comes into it between
// the install and the uninstall, and all that must be left after it.
struct InstallCase {
  const char* name;
  void (*before)(const fs::path& prefix);
  void (*meanwhile)(const fs::path& prefix);
  std::vector<std::string> left;
  friend void PrintTo(const InstallCase& c, std::ostream* os) { *os << c.name; }
};

void nothing(const fs::path& /*prefix*/) {}

// Built when asked for: the lists it holds may throw.
std::vector<InstallCase> installCases() {
  return {
      {"NothingThere", nothing, nothing, {}},
      // Empty directories among them: the install did not make them, so they
      // stay however empty they are.
      {"HierarchyThere",
       [](const fs::path& prefix) {
         fs::create_directories(prefix / "bin");
         fs::create_directories(prefix / "share" / "man" / "man1");
         createFile(prefix / "share" / "doc" / "other" / "copyright");
       },
       nothing,
       {"usr/", "usr/local/", "usr/local/bin/", "usr/local/share/", "usr/local/share/doc/",
        "usr/local/share/doc/other/", "usr/local/share/doc/other/copyright", "usr/local/share/man/",
        "usr/local/share/man/man1/"}},
      {"FileAddedToItsDocumentation",
       nothing,
       [](const fs::path& prefix) { createFile(prefix / "share" / "doc" / "client" / "notes"); },
       {"usr/", "usr/local/", "usr/local/share/", "usr/local/share/doc/",
        "usr/local/share/doc/client/", "usr/local/share/doc/client/notes"}},
      {"FileBesideItsPrograms",
       nothing,
       [](const fs::path& prefix) { createFile(prefix / "bin" / "other-program"); },
       {"usr/", "usr/local/", "usr/local/bin/", "usr/local/bin/other-program"}},
  };
}

class InstallCaseTest : public InstallTest, public testing::WithParamInterface<InstallCase> {};

TEST_P(InstallCaseTest, UninstallTakesAwayWhatTheInstallMadeAndNothingElse) {
  GetParam().before(prefix());
  install();
  ASSERT_TRUE(fs::is_regular_file(prefix() / "bin" / "Client"));
  ASSERT_TRUE(fs::is_regular_file(prefix() / "share" / "doc" / "client" / "copyright"));
  GetParam().meanwhile(prefix());
  uninstall();
  EXPECT_EQ(tree(systemRoot()), GetParam().left);
  EXPECT_FALSE(fs::exists(record_)) << "the record outlives the uninstall";
}

INSTANTIATE_TEST_SUITE_P(Systems, InstallCaseTest, testing::ValuesIn(installCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A second install finds every directory there; the first one made them.
TEST_F(InstallTest, UninstallAfterTwoInstallsTakesAwayWhatTheFirstMade) {
  install();
  install();
  uninstall();
  EXPECT_EQ(tree(systemRoot()), std::vector<std::string>{});
}

// A staged install (a package build's, say) installs nothing into the
// system, so it must not change what the uninstall takes away.
TEST_F(InstallTest, StagedInstallLeavesTheRecordAsItWas) {
  install();
  const fs::path staging = root_ / "staging";
  install(staging.string());
  ASSERT_TRUE(fs::is_regular_file(staging / prefix().relative_path() / "bin" / "Client"));
  uninstall();
  EXPECT_EQ(tree(systemRoot()), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_regular_file(staging / prefix().relative_path() / "bin" / "Client"));
}

TEST_F(InstallTest, UninstallWithoutARecordSaysSoAndFails) {
  const Ran ran = run(std::string(UNINSTALL_SCRIPT) + " " + shellQuoted(record_));
  EXPECT_NE(ran.status, 0);
  EXPECT_EQ(ran.output,
            "uninstall: no " + record_.string() + ": nothing has been installed from that build\n");
}

}  // namespace
