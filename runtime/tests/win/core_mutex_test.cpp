// Recursive mutexes and mutexes named across processes.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core_child.h"
#include "win/error.h"
#include "win/mutex.h"
#include "win/wait.h"

namespace {

using wincore_test::ScratchDir;

// Restores an environment variable when the test ends.
class EnvGuard {
 public:
  // Keeps the pointer and not a copy of the name, so the name must outlive the guard. had_ tells
  // an unset variable from an empty one, which the destructor has to restore differently.
  explicit EnvGuard(const char* name) : name_(name) {
    const char* v = getenv(name);
    had_ = v != nullptr;
    if (had_) old_ = v;
  }
  ~EnvGuard() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

std::vector<std::string> g_log;
void capture_log(char level, const char* tag, const char* text) {
  g_log.push_back(std::string(1, level) + " " + tag + " " + text);
}

TEST(WinCoreMutex, SameNameTwiceIsOneObjectWithTwoReferences) {
  // The names' lock files go to a folder of the test's own.
  const ScratchDir lock_files("mutex", true);
  ASSERT_TRUE(lock_files.made());
  // A leftover value, so the 0 read next must have been written by the successful create.
  SetLastError(77);
  HANDLE a = CreateMutexA(nullptr, FALSE, "wincore-same");
  EXPECT_EQ(GetLastError(), 0u);
  HANDLE b = CreateMutexA(nullptr, TRUE, "wincore-same");
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(a, b);
  EXPECT_EQ(static_cast<zwin::MutexObj*>(zwin::resolve(a))->owner, 0u) << "initial owner ignored when it exists";

  HANDLE w = CreateMutexW(nullptr, FALSE, L"wincore-same");
  EXPECT_EQ(w, a);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // Three opens need three closes, whichever create call they came from; the fourth close then
  // fails.
  ASSERT_TRUE(CloseHandle(w));
  ASSERT_TRUE(CloseHandle(a));
  ASSERT_TRUE(CloseHandle(b));
  EXPECT_FALSE(CloseHandle(b));

  // The last close dropped the registry entry: the name starts again.
  HANDLE c = CreateMutexA(nullptr, FALSE, "wincore-same");
  EXPECT_EQ(GetLastError(), 0u);
  CloseHandle(c);
}

// The last CloseHandle while another thread still waits on the name: the
// waiter's reference outlives the handle, and the name must start afresh
// once that object is gone.
TEST(WinCoreMutex, LastCloseDuringAWaitLeavesNoStaleName) {
  // The names' lock files go to a folder of the test's own.
  const ScratchDir lock_files("mutex", true);
  ASSERT_TRUE(lock_files.made());
  // Owned by this thread, so the waiter cannot get it and has to time out after 100 ms.
  HANDLE m = CreateMutexA(nullptr, TRUE, "wincore-close-while-waited");
  std::atomic<DWORD> got{0};
  std::thread waiter([&] { got = WaitForSingleObject(m, 100); });
  auto* obj = zwin::resolve(m);
  for (int i = 0; i < 5000; ++i) {
    {
      // The waiter list is read under the object's own lock, as the waiter changes it from its
      // thread. The loop waits for the entry so that the close below falls inside the wait.
      std::lock_guard g(obj->lock);
      if (!obj->waiters.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(CloseHandle(m));
  waiter.join();
  EXPECT_EQ(got.load(), WAIT_TIMEOUT);

  HANDLE again = CreateMutexA(nullptr, FALSE, "wincore-close-while-waited");
  EXPECT_EQ(GetLastError(), 0u) << "the registry still named the destroyed mutex";
  EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(again));
  CloseHandle(again);
}

TEST(WinCoreMutex, RecursionNeedsOneReleasePerAcquire) {
  HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
  ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  // With a timeout of 0 the owner's second acquire must succeed at once. Two acquires are now
  // outstanding, which is why two releases succeed below and a third fails.
  ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);

  std::atomic<DWORD> other_wait{0}, other_release{0}, other_error{0};
  std::thread([&] {
    other_wait = WaitForSingleObject(m, 10);
    other_release = ReleaseMutex(m);
    // Read inside the thread, because the last error is kept per thread.
    other_error = GetLastError();
  }).join();
  EXPECT_EQ(other_wait.load(), WAIT_TIMEOUT);
  EXPECT_EQ(other_release.load(), 0u);
  EXPECT_EQ(other_error.load(), ERROR_NOT_OWNER);

  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(ReleaseMutex(m));
  SetLastError(0);
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  EXPECT_FALSE(ReleaseMutex(GetCurrentThread()));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(m);
}

TEST(WinCoreMutex, ReleaseWakesAWaiterOfAnotherThread) {
  HANDLE m = CreateMutexA(nullptr, TRUE, nullptr);
  // 0xDEAD stands for still waiting: it is replaced only when the wait returns.
  std::atomic<DWORD> got{0xDEAD};
  std::thread t([&] {
    got = WaitForSingleObject(m, 5000);
    if (got == WAIT_OBJECT_0) ReleaseMutex(m);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(got.load(), 0xDEADu);
  const uint64_t t0 = zwin::mono_ns();
  ReleaseMutex(m);
  t.join();
  EXPECT_EQ(got.load(), WAIT_OBJECT_0);
  EXPECT_LT(zwin::mono_ns() - t0, 1000000000u);
  CloseHandle(m);
}

TEST(WinCoreMutexPath, LockFileNames) {
  EnvGuard tmp("TMPDIR");
  EnvGuard xdg("XDG_RUNTIME_DIR");
  setenv("TMPDIR", "/some/dir", 1);
  struct Case {
    std::string name;
    std::string file;
  } const cases[] = {
      {"Local\\BrenviaRecompPC_1a2b", "/some/dir/zwin.Local_BrenviaRecompPC_1a2b.lock"},
      {"a.b-c_D9", "/some/dir/zwin.a.b-c_D9.lock"},
      {"\\/:* \xC3\xA9", "/some/dir/zwin.\x5F\x5F\x5F\x5F\x5F\x5F\x5F.lock"},
  };
  // In the last case each byte outside the kept characters becomes one underscore (\x5F):
  // backslash, slash, colon, star and space give five, and the two bytes of the accented letter
  // give two more, seven in all.
  for (const Case& c : cases) EXPECT_EQ(zwin::lock_path(c.name, ".lock"), c.file);
  EXPECT_EQ(zwin::lock_path("x", ".own"), "/some/dir/zwin.x.own");

  setenv("TMPDIR", "/with/slash/", 1);
  EXPECT_EQ(zwin::lock_path("x", ".lock"), "/with/slash/zwin.x.lock");

  // An empty TMPDIR counts as unset, and XDG_RUNTIME_DIR is next in line.
  setenv("TMPDIR", "", 1);
  setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  EXPECT_EQ(zwin::lock_path("x", ".lock"), "/run/user/1000/zwin.x.lock");
}

TEST(WinCoreMutexPath, WithoutTmpdirTheUsersOwnPrivateFolder) {
  EnvGuard tmp("TMPDIR");
  EnvGuard xdg("XDG_RUNTIME_DIR");
  unsetenv("TMPDIR");
  unsetenv("XDG_RUNTIME_DIR");
  const std::string own = "/tmp/zwin-" + std::to_string(getuid()) + "/";
  EXPECT_EQ(zwin::lock_folder(), own);
  struct stat st;
  // lstat does not follow links, so a link in place of the folder would fail the directory check.
  // The folder is there because lock_folder ran first.
  ASSERT_EQ(lstat(own.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, getuid());
}

TEST(WinCoreMutexPath, UnusableLockFileWarnsAndStaysProcessLocal) {
  const ScratchDir locks("locks", true);
  ASSERT_TRUE(locks.made());
  // A planted link must not be followed to create or lock another file.
  const std::string victim = locks / "victim";
  // The target does not exist yet, so following the link while creating the lock file would bring
  // it into being, which the lstat below would notice.
  ASSERT_EQ(symlink(victim.c_str(), zwin::lock_path("linked", ".lock").c_str()), 0);

  g_log.clear();
  // Hooked only around the create, so the single line expected comes from that call.
  zwin::set_log_hook(capture_log);
  HANDLE m = CreateMutexA(nullptr, TRUE, "linked");
  zwin::set_log_hook(nullptr);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(g_log.size(), 1u);
  EXPECT_EQ(g_log[0].rfind("W zwin named mutex linked:", 0), 0u) << g_log[0];
  struct stat st;
  EXPECT_NE(lstat(victim.c_str(), &st), 0) << "the link target was created";

  auto* obj = static_cast<zwin::MutexObj*>(zwin::resolve(m));
  EXPECT_EQ(obj->lock_fd, -1);
  EXPECT_EQ(obj->owner, zwin::thread_key()) << "still a working mutex in this process";
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(m);
}

// Pipes to a child: one byte a message, every read bounded.
bool send_byte(int fd, char c) { return write(fd, &c, 1) == 1; }
bool recv_byte(int fd, char* c, int timeout_ms = 5000) {
  // The parent keeps its copies of both pipe ends open, so a dead child gives it no end of file;
  // the timeout is what ends the read.
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1 && read(fd, c, 1) == 1;
}

TEST(WinCoreMutexProcess, HeldByAnotherProcess) {
  // The names' lock files go to a folder of the test's own.
  const ScratchDir lock_files("mutex", true);
  ASSERT_TRUE(lock_files.made());
  const char* name = "Local\\wincore-cross";
  int to_child[2], to_parent[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(to_parent), 0);

  // One-letter messages set the order: the child sends o once it holds the mutex, the parent
  // answers r to have it released, the child confirms with r, and q lets it exit.
  const pid_t pid = fork();
  if (pid == 0) {
    HANDLE m = CreateMutexA(nullptr, TRUE, name);
    const bool owned = static_cast<zwin::MutexObj*>(zwin::resolve(m))->count == 1;
    send_byte(to_parent[1], owned ? 'o' : 'x');
    char c = 0;
    // _exit ends the child on the spot. Returning instead would run the destructor of its copy of
    // lock_files and delete the folder the parent is using. Codes 2 and 3 tell which message did
    // not come.
    if (!recv_byte(to_child[0], &c) || c != 'r') _exit(2);
    ReleaseMutex(m);
    send_byte(to_parent[1], 'r');
    if (!recv_byte(to_child[0], &c) || c != 'q') _exit(3);
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  char c = 0;
  ASSERT_TRUE(recv_byte(to_parent[0], &c));
  ASSERT_EQ(c, 'o');

  HANDLE m = CreateMutexA(nullptr, TRUE, name);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS) << "the child has the name open";
  auto* obj = static_cast<zwin::MutexObj*>(zwin::resolve(m));
  EXPECT_EQ(obj->owner, 0u) << "initial ownership is not granted while another process owns it";
  EXPECT_EQ(WaitForSingleObject(m, 50), WAIT_TIMEOUT);

  ASSERT_TRUE(send_byte(to_child[1], 'r'));
  ASSERT_TRUE(recv_byte(to_parent[0], &c));
  // Started after the child's confirmation, so the mutex is already free and the time measured is
  // the delay in noticing it: 500 ms leaves ample room for 10 ms steps.
  const uint64_t t0 = zwin::mono_ns();
  EXPECT_EQ(WaitForSingleObject(m, 2000), WAIT_OBJECT_0);
  EXPECT_LT(zwin::mono_ns() - t0, 500000000u) << "polled every 10 ms";
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(m);

  ASSERT_TRUE(send_byte(to_child[1], 'q'));
  const wincore_test::ChildResult r = wincore_test::wait_child(pid, 5000);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0);

  // Nobody has the name open any more.
  HANDLE again = CreateMutexA(nullptr, FALSE, name);
  // The child exited without closing its handle, so its hold on the name has to end with its
  // process.
  EXPECT_EQ(GetLastError(), 0u);
  CloseHandle(again);
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) close(fd);
}

}  // namespace
