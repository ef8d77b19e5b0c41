// Processes: command-line splitting, spawned children (exit code, output,
// folder, environment, inherited descriptors), waits on process handles,
// opening and ending processes.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_child.h"
#include "win/error.h"
#include "win/file.h"
#include "win/host.h"
#include "win/process.h"
#include "win/wait.h"

namespace {

using wincore_test::ScratchDir;
using wincore_test::slurp;

// Runs a command line and waits for it; returns the exit code.
DWORD run(const std::string& line, const char* folder = nullptr) {
  // CreateProcessA takes a writable command line, so the const text is copied into a buffer this
  // function owns.
  std::string buf = line;
  PROCESS_INFORMATION pi{};
  EXPECT_TRUE(CreateProcessA(nullptr, buf.data(), nullptr, nullptr, FALSE, 0, nullptr, folder, nullptr, &pi))
      << line << ": error " << GetLastError();
  // The EXPECT above records a failure but does not leave the function, so a failed start has to
  // return here, before a null handle is waited on. 0xDEAD differs from the exit codes the callers
  // compare with, 0 and 7.
  if (!pi.hProcess) return 0xDEAD;
  // The exit code is read only after this wait, because a child that still runs reports
  // STILL_ACTIVE instead.
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
  DWORD code = 0xDEAD;
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  // A successful start hands over two handles, and the caller closes both.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return code;
}

TEST(SystemProcess, CommandLinesSplitAsWin32Does) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"a \"b c\" d", {"a", "b c", "d"}},
      {"x \"\"", {"x", ""}},
      {"\"C:\\dir\\\" y", {"C:\\dir\\", "y"}},
      {"  lead\t\ttrail  ", {"lead", "trail"}},
      {"ab\"c d\"e", {"abc de"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(zwin::split_command_line(c.line), c.args) << c.line;
  // A null line gives the same empty list as an empty one.
  EXPECT_TRUE(zwin::split_command_line(nullptr).empty());
}

TEST(SystemProcess, ChildSeesFolderEnvironmentAndArguments) {
  const ScratchDir scratch("process");
  ASSERT_TRUE(scratch.made());
  const std::string dir = scratch / "work";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // The value is set before the spawn, and run() passes no environment block, so the child can get
  // it only by inheriting the parent's environment.
  ASSERT_EQ(::setenv("ZWIN_CHILD_VALUE", "from parent", 1), 0);
  // The first command creates out.txt with the folder and a newline, and the next two append
  // without one. The result is the folder, a newline, then "from parent:one argument".
  std::ofstream(dir + "/child.sh") << "pwd > out.txt\n"
                                       "printf %s \"$ZWIN_CHILD_VALUE\" >> out.txt\n"
                                       "printf :%s \"$1\" >> out.txt\n"
                                       "exit 7\n";
  // The script is named without a folder, so the shell finds it only if the child really starts in
  // dir. The quoted text must arrive as a single $1.
  const DWORD code = run("/bin/sh child.sh \"one argument\"", dir.c_str());
  EXPECT_EQ(code, 7u);
  char real[4096];
  // The temporary folder may be reached through a symbolic link, so the resolved path is what gets
  // compared with the output of pwd.
  ASSERT_NE(::realpath(dir.c_str(), real), nullptr);
  EXPECT_EQ(slurp(dir + "/out.txt"), std::string(real) + "\nfrom parent:one argument");
}

// A descriptor from plain pipe() is not marked close-on-exec and has to reach the child, even
// though run() passes FALSE for handle inheritance. A file opened through CreateFileA must not.
TEST(SystemProcess, ChildInheritsOnlyDescriptorsNotMarkedCloseOnExec) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const ScratchDir scratch("process");
  ASSERT_TRUE(scratch.made());
  const std::string file = scratch / "own.log";
  HANDLE own = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(own, INVALID_HANDLE_VALUE);
  // The shell knows only descriptor numbers, so the one behind the handle is taken from the
  // resolved object.
  const int own_fd = static_cast<zwin::FileObj*>(zwin::resolve(own))->fd;

  // The child writes to the pipe by number, then exits with 1 if the file's descriptor exists on
  // its side and with 0 if not. One run thus checks both directions.
  const std::string line = "/bin/sh -c \"printf output >&" + std::to_string(pipe_fds[1]) + "; test -e /dev/fd/" +
                           std::to_string(own_fd) + " && exit 1; exit 0\"";
  EXPECT_EQ(run(line), 0u) << "the runtime's own file reached the child";
  ::close(pipe_fds[1]);
  char buf[32] = {};
  // run() has already waited for the child, so all 6 bytes of "output" are in the pipe. Reading
  // one byte less than the buffer holds keeps a terminating zero for the string comparison.
  EXPECT_EQ(::read(pipe_fds[0], buf, sizeof buf - 1), 6);
  EXPECT_STREQ(buf, "output");
  ::close(pipe_fds[0]);
  CloseHandle(own);
}

TEST(SystemProcess, ProgramChoiceAndSpawnErrors) {
  EXPECT_EQ(run("/bin/echo hi"), 0u);
  // An application name runs that program; the command line stays argv.
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessA("/bin/true", nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);

  const ScratchDir scratch("process");
  ASSERT_TRUE(scratch.made());
  const std::string plain = scratch / "plain";
  // A file written by a stream gets no execute permission, which is what the last row needs for
  // ERROR_ACCESS_DENIED.
  std::ofstream(plain) << "not a program";
  struct Case {
    const char* app;
    std::string line;
    DWORD error;
  };
  // The first two rows name no program at all: the line is empty, or its first argument is. They
  // count as a bad parameter, not as a missing file.
  const Case cases[] = {
      {nullptr, "", ERROR_INVALID_PARAMETER},
      {nullptr, "\"\" x", ERROR_INVALID_PARAMETER},
      {nullptr, "sh -c true", ERROR_FILE_NOT_FOUND},  // PATH is not searched
      {nullptr, "/no/such/program", ERROR_FILE_NOT_FOUND},
      {plain.c_str(), "plain", ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    std::string buf = c.line;
    // Clearing the error keeps a code left by the previous row from passing for this one.
    SetLastError(0);
    EXPECT_FALSE(CreateProcessA(c.app, buf.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi))
        << c.line;
    EXPECT_EQ(GetLastError(), c.error) << c.line;
  }
}

TEST(SystemProcess, WaitEndsWhenTheChildEnds) {
  // The child runs until the test lets it end, however slowly either starts.
  const ScratchDir scratch("process");
  ASSERT_TRUE(scratch.made());
  // This file is the gate: the child loops until it exists, so the checks before it is written
  // cannot race with the child's end.
  const std::string go = scratch / "go";
  std::wstring text = L"/bin/sh -c \"while [ ! -e '" + std::wstring(go.begin(), go.end()) + L"' ]; do sleep 0.01; done\"";
  // CreateProcessW needs a writable buffer that ends in zero. A vector adds no terminator, so it
  // is pushed by hand.
  std::vector<wchar_t> line(text.begin(), text.end());
  line.push_back(0);
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
  EXPECT_GT(pi.dwProcessId, 0u);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10), WAIT_TIMEOUT);
  // The temporary stream closes at the end of this statement, and the file's existence lets the
  // child's loop finish.
  std::ofstream(go).put('1');
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
  // The bound is half the 10 second timeout, so a wait that only notices the child's end when its
  // time runs out would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_OBJECT_0) << "stays signalled";
  // The stand-in thread handle never signals and closes cleanly.
  EXPECT_EQ(WaitForSingleObject(pi.hThread, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(pi.hThread));
  EXPECT_TRUE(CloseHandle(pi.hProcess));
}

TEST(SystemProcess, OpenedProcessesAreWaitedForAndEnded) {
  SetLastError(0);
  EXPECT_EQ(OpenProcess(0, FALSE, 0x7FFFFFF0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // The child is forked directly, so the handle under test comes from OpenProcess alone, while
  // waitpid can still collect the status.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child must never return into the test code, so _exit follows in case pause comes back.
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  HANDLE h = OpenProcess(0, FALSE, static_cast<DWORD>(pid));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(WaitForSingleObject(h, 20), WAIT_TIMEOUT);
  EXPECT_TRUE(TerminateProcess(h, 3));
  int status = 0;
  // The child is reaped here, before the last wait on h, so the handle must also signal once the
  // process entry is gone. The status shows SIGKILL, and the 3 given to TerminateProcess does not
  // appear in it.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
  CloseHandle(h);

  EXPECT_FALSE(TerminateProcess(nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // A thread handle is the wrong kind of object and is refused with the same error as null.
  EXPECT_FALSE(TerminateProcess(GetCurrentThread(), 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(SystemProcess, TerminatingTheOwnProcessKeepsTheLowByte) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // This call ends its caller, hence the fork. An exit status keeps 8 bits, so 0x1234 arrives as
    // 0x34; a 99 would mean the call had returned.
    TerminateProcess(GetCurrentProcess(), 0x1234);
    ::_exit(99);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0x34);
}

TEST(SystemProcess, OwnProcessFigures) {
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(::getpid()));
  DWORD64 mask = 0, system = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &mask, &system));
  EXPECT_EQ(mask, system);
  EXPECT_EQ(mask & 1, 1u);
  // The low bits, one per active processor.
  const DWORD processors = GetActiveProcessorCount(0);
  // With 8 processors the mask is (1 << 8) - 1, or 0xFF. Shifting a 64-bit value by 64 is
  // undefined, so 64 or more take the all-ones branch.
  EXPECT_EQ(mask, processors >= 64 ? ~0ull : (1ull << processors) - 1) << processors << " processors";
  DWORD count = 0;
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &count));
  EXPECT_GE(count, 5u);  // ".", "..", the three standard descriptors
  // Every open descriptor counts once.
  const int opened[] = {::open("/dev/null", O_RDONLY | O_CLOEXEC), ::open("/dev/null", O_RDONLY | O_CLOEXEC)};
  DWORD more = 0;
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &more));
  // Both descriptors stay open until the second count is taken.
  for (const int fd : opened) ::close(fd);
  EXPECT_EQ(more, count + 2);
  FILETIME kernel{}, user{};
  EXPECT_TRUE(GetProcessTimes(GetCurrentProcess(), nullptr, nullptr, &kernel, &user));

  // A duplicate of the own process is a process handle that does not signal.
  HANDLE self = nullptr;
  // The three process arguments are the source process, the handle to copy and the target process.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self, 0, FALSE, 0));
  EXPECT_NE(dynamic_cast<zwin::ProcObj*>(zwin::resolve(self)), nullptr);
  EXPECT_EQ(WaitForSingleObject(self, 0), WAIT_TIMEOUT);
  CloseHandle(self);
}

}  // namespace
