// Child processes: the cleaned environment, starting, stopping a child with
// everything it started, and looking processes up by name.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "base/child.h"
#include "test_util.h"

namespace launcher {
namespace {

using namespace std::chrono_literals;
using launcher_test::read_text;
using launcher_test::TempDir;
using launcher_test::write_text;

// Each case gives a parent environment and the exact one the child should get. With APPDIR set,
// the bundle's own variables go, and path lists lose just the entries below that folder.
TEST(CleanChildCommand, DropsWhatLiesUnderAppdir) {
  struct Case {
    const char* name;
    EnvList parent;
    EnvList child;
  };
  // The first case has APPDIR end in a slash, which must not stop "/tmp/.mount_K/usr/bin" from
  // matching. In the second, "/" trimmed of its slash is empty and counts as no APPDIR; taken as a
  // prefix it would match every absolute path. In the fourth, dropping "/a/share" leaves an empty
  // entry and "/usr/share", joined as ":/usr/share".
  const Case cases[] = {
      {"appdir with a slash",
       {{"APPDIR", "/tmp/.mount_K/"},
        {"PATH", "/tmp/.mount_K/usr/bin:/usr/bin:/bin"},
        {"ARGV0", "Korvane"},
        {"OWD", "/home/u"},
        {"APPIMAGE", "/home/u/K.AppImage"},
        {"PYTHONHOME", "/tmp/.mount_K/usr"},
        {"LANG", "C.UTF-8"}},
       {{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}}},
      {"appdir a single slash is empty",
       {{"APPDIR", "/"}, {"PATH", "/usr/bin"}, {"OWD", "/x"}},
       {{"APPDIR", "/"}, {"PATH", "/usr/bin"}, {"OWD", "/x"}}},
      {"every entry under appdir removes the list",
       {{"APPDIR", "/a"}, {"LD_LIBRARY_PATH", "/a/lib:/a/lib64"}, {"HOME", "/h"}},
       {{"HOME", "/h"}}},
      {"empty entries stay",
       {{"APPDIR", "/a"}, {"XDG_DATA_DIRS", "/a/share::/usr/share"}},
       {{"XDG_DATA_DIRS", ":/usr/share"}}},
      {"no appdir", {{"OWD", "/x"}, {"PATH", "/bin"}}, {{"OWD", "/x"}, {"PATH", "/bin"}}},
  };
  for (const Case& c : cases) {
    const ChildCommand command = clean_child_command("tar", c.parent);
    EXPECT_EQ(command.program, "tar");
    EXPECT_EQ(command.env, c.child) << c.name;
  }
}

TEST(Spawn, RunsWithTheGivenEnvironmentFolderAndStreams) {
  TempDir dir;
  ChildCommand command = clean_child_command("/bin/sh", {{"PATH", "/usr/bin:/bin"}});
  // Covers both variables and folder on stdout, text on stderr and a non-zero exit in one run. The
  // exit code 3 must arrive in the status: a program that ran and failed is not an error of
  // run_output.
  command.arg("-c").arg("printf '%s|%s' \"$GREETING\" \"$(pwd)\"; echo oops >&2; exit 3");
  command.set_env("GREETING", "hello");
  command.cwd = dir.path();
  Result<ChildOutput> out = run_output(command);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->out, "hello|" + dir.path().string());
  EXPECT_EQ(out->err, "oops\n");
  EXPECT_EQ(out->status.code, 3);
}

TEST(Spawn, ProgramThatCannotStartIsAnError) {
  TempDir dir;
  write_text(dir / "not-executable", "#!/bin/sh\n");
  // An absolute path to nothing, a file without the execute bit, and a bare name that PATH does
  // not hold. In each case spawn itself must fail, not hand back a child that exits with an error.
  for (const std::string& program : {(dir / "missing").string(), (dir / "not-executable").string(),
                                    std::string("no-such-program-anywhere")}) {
    Result<Child> child = spawn(clean_child_command(program, {{"PATH", "/usr/bin:/bin"}}));
    EXPECT_FALSE(child) << program;
  }
}

// By POSIX custom an empty PATH entry means the working folder. This lookup must not follow that,
// or a file lying there could run in place of the wanted program.
TEST(Spawn, EmptyPathEntryNeverFindsTheWorkingFolder) {
  TempDir dir;
  write_text(dir / "tool", "#!/bin/sh\necho from-cwd\n");
  std::filesystem::permissions(dir / "tool", std::filesystem::perms::owner_all);
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // Covers a wholly empty PATH and an empty entry at the start, at the end and in the middle.
  for (const char* path : {"", ":/usr/bin", "/usr/bin:", "/usr/bin::/bin"}) {
    ChildCommand command = clean_child_command("tool", {{"PATH", path}});
    EXPECT_FALSE(spawn(command)) << "PATH=" << path;
  }
  // The counter-check: a "." written out still finds the tool, so the failures above come from the
  // empty entries and not from a tool that cannot run.
  ChildCommand explicit_dot = clean_child_command("tool", {{"PATH", "."}});
  Result<ChildOutput> out = run_output(explicit_dot);
  // The working folder belongs to the whole process, so it is restored before the assertion, which
  // could leave the test early.
  std::filesystem::current_path(old_cwd);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->out, "from-cwd\n");
}

int child_niceness_and_group(bool gentle, pid_t* group) {
  ChildCommand command = clean_child_command("/bin/sh", {});
  // Field 5 of the stat line is the process group and field 19 the nice value. /proc/self is the
  // cut process here, which inherits both from the shell. Its name holds no space, so counting by
  // spaces works.
  command.arg("-c").arg("cut -d' ' -f5,19 /proc/self/stat");
  lower_child_priority(command, gentle);
  Result<ChildOutput> out = run_output(command);
  // -100 and -101 lie outside the range of nice values, so a failed run cannot pass for a measured
  // one.
  if (!out) return -100;
  int pgrp = 0, nice_value = 0;
  if (std::sscanf(out->out.c_str(), "%d %d", &pgrp, &nice_value) != 2) return -101;
  *group = pgrp;
  return nice_value;
}

TEST(ChildControl, LoweredChildrenRunNicerInTheirOwnGroup) {
  const int base = getpriority(PRIO_PROCESS, 0);
  for (const bool gentle : {true, false}) {
    pid_t group = 0;
    const int niceness = child_niceness_and_group(gentle, &group);
    // Niceness adds to the parent's and stops at 19. From a base of 5 the gentle child gets 19
    // rather than 24, and the other one gets 15.
    const int expected = std::min(19, base + (gentle ? 19 : 10));
    EXPECT_EQ(niceness, expected) << "gentle=" << gentle;
    EXPECT_NE(group, ::getpgrp()) << "the child shares the launcher's group";
  }
}

TEST(ChildControl, KillingTheGroupEndsTheChildAndWhatItStartedButNotUs) {
  TempDir dir;
  const auto pid_file = dir / "grandchild.pid";
  ChildCommand command = clean_child_command("/bin/sh", {{"PATH", "/usr/bin:/bin"}});
  // A non-interactive shell leaves background jobs in its own group, so the sleep belongs to the
  // group being killed. The wait keeps the shell alive until then.
  command.arg("-c").arg("sleep 30 & echo $! > '" + pid_file.string() + "'; wait");
  lower_child_priority(command, false);
  Result<Child> child = spawn(command);
  ASSERT_TRUE(child) << child.error();
  pid_t grandchild = 0;
  // Waits up to 5 s for the shell to write the number. atoi gives 0 for empty text, so the loop
  // goes on until there is one.
  for (int i = 0; i < 500 && grandchild == 0; ++i) {
    std::this_thread::sleep_for(10ms);
    grandchild = std::atoi(read_text(pid_file).c_str());
  }
  ASSERT_GT(grandchild, 0);

  kill_process_group(*child);
  auto status = child->wait_for(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGKILL);
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    // Signal 0 delivers nothing and only tests whether the process exists. A killed process still
    // counts until it is reaped, hence the polling.
    gone = ::kill(grandchild, 0) != 0;  // reaped by init once killed
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the grandchild survived";
  // A reaped child's group is never signalled again: its id may be reused.
  kill_process_group(*child);
  SUCCEED() << "the launcher survived";
}

// This child shares the test's own process group, so a signal to the group would end the test run
// as well. Getting as far as the wait shows that only the child was hit.
TEST(ChildControl, ChildInTheLaunchersGroupIsKilledAloneNotTheGroup) {
  ChildCommand command = clean_child_command("/bin/sleep", {});
  command.arg("30");
  Result<Child> child = spawn(command);  // no group of its own
  ASSERT_TRUE(child) << child.error();
  kill_process_group(*child);
  auto status = child->wait_for(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGKILL);
}

// Starts a child that names itself and waits to be killed.
pid_t start_named_process(const std::string& name) {
  // The child writes its byte after setting its name, so the parent's read returns only once the
  // name can be found. Without it a lookup could come too early.
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_NAME, name.c_str());
    (void)::write(ready[1], "x", 1);
    // pause returns after a handled signal, so the loop keeps the child in place until it is
    // killed.
    for (;;) ::pause();
  }
  char c;
  (void)::read(ready[0], &c, 1);
  ::close(ready[0]);
  ::close(ready[1]);
  return pid;
}

TEST(ProcessList, NamesMatchExactly) {
  // A name of this test's own: a test game named "brv" may run beside it.
  const std::string name = "pln" + std::to_string(::getpid() % 1000000);
  // The kernel keeps 15 characters of a process name. "pln" with up to six digits and an "x" is at
  // most ten, so no name is cut short.
  std::string upper = name;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  const pid_t longer = start_named_process(name + "x");
  const pid_t capitals = start_named_process(upper);
  ASSERT_GT(longer, 0);
  ASSERT_GT(capitals, 0);
  // Only the longer and the upper-case names are running at this point. A prefix match or one that
  // ignores case would wrongly find the name, which is why the exact one starts afterwards.
  const bool found_brv = is_process_running(name);
  const bool found_longer = is_process_running(name + "x");
  const pid_t exact = start_named_process(name);
  const bool found_exact = is_process_running(name);
  // The children are killed and reaped before the expectations, so a failed one leaves no process
  // behind.
  for (pid_t pid : {longer, capitals, exact}) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  EXPECT_FALSE(found_brv);
  EXPECT_TRUE(found_longer);
  EXPECT_TRUE(found_exact);
}

TEST(OpenWithSystem, GoesThroughTheReplaceableOpener) {
  std::vector<std::string> opened;
  set_system_opener([&](std::string_view target) -> Status {
    opened.emplace_back(target);
    if (target == "bad") return fail("Could not open bad: refused");
    return {};
  });
  EXPECT_TRUE(open_with_system("/games/brv/setup.log"));
  Status bad = open_with_system("bad");
  // The replacement refers to the local list, so it has to be removed before the test ends.
  set_system_opener(nullptr);
  EXPECT_EQ(bad.error(), "Could not open bad: refused");
  EXPECT_EQ(opened, (std::vector<std::string>{"/games/brv/setup.log", "bad"}));
}

TEST(OpenWithSystem, MissingOpenerProgramIsReported) {
  launcher_test::ScopedEnv path("PATH", "/nonexistent");
  // The byte FF is not valid UTF-8. The message must show U+FFFD (EF BF BD) in its place, so that
  // the error text itself stays valid.
  Status s = open_with_system("/x\xFFy");
  ASSERT_FALSE(s);
  // Checks only the beginning of the message; the reason after the colon is left open.
  EXPECT_EQ(s.error().rfind("Could not open /x\xEF\xBF\xBDy: ", 0), 0u) << s.error();
}

// What xdg-open answers decides: an opener that finds no program fails with
// its own words, one that hands the target on (and stays, as xdg-open does
// without a desktop of its own) is a success.
TEST(OpenWithSystem, TheOpenersVerdictIsTheAnswer) {
  const struct Case {
    const char* name;
    const char* script;
    std::optional<std::string> error;
  } cases[] = {
      {"no program", "echo \"xdg-open: no method available for opening '$1'\" >&2; exit 3",
       "Could not open /games/x: no program on this desktop opens it (xdg-open: no method available for "
       "opening '/games/x')."},
      {"the program failed", "echo first >&2; echo 'the browser gave up' >&2; exit 4",
       "Could not open /games/x: the program that opens it failed (the browser gave up)."},
      {"nothing there", "exit 2", "Could not open /games/x: it does not exist."},
      {"opened", "exit 0", std::nullopt},
      {"handed on and still running", "sleep 8 &\nexec sleep 8", std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // The script stands first in PATH under the opener's name and gets the target as $1. The
    // system folders stay behind it so that it can find sleep.
    write_text(dir.path() / "xdg-open", std::string("#!/bin/sh\n") + c.script + "\n");
    fs::permissions(dir.path() / "xdg-open", fs::perms::owner_all);
    launcher_test::ScopedEnv path("PATH", (dir.path().string() + ":/usr/bin:/bin").c_str());
    const auto start = std::chrono::steady_clock::now();
    const Status s = open_with_system("/games/x");
    // The limit lies below the 8 s sleeps, so waiting for the running opener to end would fail
    // here. The background sleep also inherits the script's streams, which catches code that reads
    // them to the end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 7s) << c.name;
    if (c.error) {
      // For the opener that failed, the expected text quotes the last line of its error output and
      // not the earlier "first".
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(s) << c.name << ": " << (s ? "" : s.error());
    }
  }
}

}  // namespace
}  // namespace launcher
