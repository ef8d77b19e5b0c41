// Files, paths and listings: dispositions and their last errors, reads and
// writes, attributes, full paths, listings, moves and copies that keep
// content, mode and times.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core_child.h"
#include "win/error.h"
#include "win/file.h"

namespace {

// Runs the file calls on real files in a scratch folder and compares the results with what plain
// streams and POSIX calls see. The fixture makes that folder the current one, so a relative name
// and path() reach the same file, and write() and read() go round the calls under test. Tests that
// need a particular mode, time or size limit set it with system calls first. Last errors are read
// straight after the call that sets them, because a later call may change them.
class SystemFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps gtest from running the test body, so no test works in the
    // wrong folder.
    ASSERT_TRUE(scratch_.made());
    root_ = scratch_.path();
    ASSERT_EQ(::chdir(root_.c_str()), 0);
  }
  // Out of the folder before it goes.
  void TearDown() override { (void)!::chdir(wincore_test::tmpdir().c_str()); }

  std::string path(const std::string& name) const { return root_ + "/" + name; }

  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next line runs. Binary mode keeps the bytes unchanged.
  static void write(const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  // A file that can't be opened reads as empty, so an empty result does not prove that the file
  // exists.
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // gtest builds a new fixture object for each test, so each test has its own ScratchDir, which
  // lives until after TearDown.
  const wincore_test::ScratchDir scratch_{"files"};
  std::string root_;
};

// Fails with INVALID_HANDLE_VALUE rather than null, so callers compare with that.
HANDLE open(const std::string& p, DWORD access, DWORD disposition, DWORD flags = 0) {
  return CreateFileA(p.c_str(), access, 0, nullptr, disposition, flags, nullptr);
}

TEST_F(SystemFile, DispositionsAndTheirLastErrors) {
  write(path("old.bin"), "old");
  struct Case {
    const char* name;
    DWORD disposition;
    bool ok;
    DWORD error;
    const char* content_after;
  };
  // The rows run in order on one folder and build on each other: old.bin keeps its text until the
  // CREATE_ALWAYS row truncates it, so rows that expect "old" have to come before that one. In the
  // last row a missing parent folder reports the same error as a missing file.
  const Case cases[] = {
      {"old.bin", CREATE_NEW, false, ERROR_FILE_EXISTS, "old"},
      {"old.bin", OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, "old"},
      {"new1.bin", OPEN_ALWAYS, true, 0, ""},
      {"old.bin", OPEN_EXISTING, true, 0, "old"},
      {"missing.bin", OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr},
      {"new2.bin", CREATE_NEW, true, 0, ""},
      {"old.bin", CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS, ""},
      {"missing.bin", TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr},
      {"nodir/x.bin", CREATE_ALWAYS, false, ERROR_FILE_NOT_FOUND, nullptr},
  };
  for (const Case& c : cases) {
    // A marker no row expects, which shows that success writes the last error too: 0 for a plain
    // open, or ERROR_ALREADY_EXISTS when OPEN_ALWAYS or CREATE_ALWAYS met an existing file.
    SetLastError(12345);
    HANDLE h = open(path(c.name), GENERIC_READ | GENERIC_WRITE, c.disposition);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.ok) << c.name << " " << c.disposition;
    EXPECT_EQ(GetLastError(), c.error) << c.name << " " << c.disposition;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (c.content_after) {
      EXPECT_EQ(read(path(c.name)), c.content_after) << c.name;
    }
  }
}

TEST_F(SystemFile, BackslashPathsAndFolders) {
  ASSERT_TRUE(CreateDirectoryA("data", nullptr));
  EXPECT_FALSE(CreateDirectoryA("data", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  HANDLE h = open("data\\save.bin", GENERIC_WRITE, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  EXPECT_TRUE(WriteFile(h, "abc", 3, &done, nullptr));
  CloseHandle(h);
  EXPECT_EQ(read(path("data/save.bin")), "abc");

  // Without the backup flag a folder is refused as access denied, although it exists.
  EXPECT_EQ(open("data", GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  h = open("data", GENERIC_WRITE, CREATE_ALWAYS, FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The caller asked for write access, but POSIX refuses to open a folder for writing, so the
  // descriptor behind the handle has to be read-only.
  EXPECT_EQ(::fcntl(static_cast<zwin::FileObj*>(zwin::resolve(h))->fd, F_GETFL) & O_ACCMODE, O_RDONLY);
  CloseHandle(h);
}

TEST_F(SystemFile, ReadsWritesAndPositions) {
  write(path("ten.bin"), "0123456789");
  HANDLE h = open(path("ten.bin"), GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The descriptor must not leak into programs the process starts.
  EXPECT_NE(::fcntl(static_cast<zwin::FileObj*>(zwin::resolve(h))->fd, F_GETFD) & FD_CLOEXEC, 0);
  char buf[100];
  DWORD done = 0;
  EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &done, nullptr));
  EXPECT_EQ(done, 10u);
  // Reading at the end of the file succeeds with 0 bytes, so callers see the end in the count and
  // not in the return value.
  EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &done, nullptr));
  EXPECT_EQ(done, 0u);

  // Positioned reads and writes leave the file position alone.
  OVERLAPPED ov{};
  ov.Offset = 4;
  EXPECT_TRUE(ReadFile(h, buf, 3, &done, &ov));
  EXPECT_EQ(std::string(buf, done), "456");
  ov.Offset = 8;
  // Three bytes at offset 8 of a 10-byte file overwrite the last two and add one, which makes the
  // size 11. The position stays at 10, where the first read left it.
  EXPECT_TRUE(WriteFile(h, "XYZ", 3, &done, &ov));
  LARGE_INTEGER pos{}, zero{}, size{};
  EXPECT_TRUE(SetFilePointerEx(h, zero, &pos, FILE_CURRENT));
  EXPECT_EQ(pos.QuadPart, 10);
  EXPECT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 11);

  LARGE_INTEGER three{};
  three.QuadPart = 3;
  EXPECT_TRUE(SetFilePointerEx(h, three, &pos, FILE_BEGIN));
  // Cuts the file at the current position, which is 3 after the move, so "012" remains.
  EXPECT_TRUE(SetEndOfFile(h));
  EXPECT_TRUE(FlushFileBuffers(h));
  CloseHandle(h);
  EXPECT_EQ(read(path("ten.bin")), "012");

  // The process handle is valid but not a file, and is refused like a bad handle.
  EXPECT_FALSE(ReadFile(GetCurrentProcess(), buf, 1, &done, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(SystemFile, AppendOnlyWritesLandAtTheEnd) {
  write(path("log.txt"), "start");
  HANDLE h = open(path("log.txt"), FILE_APPEND_DATA, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  LARGE_INTEGER zero{};
  // Moving to the start must have no effect: with append access alone the text still lands after
  // "start".
  ASSERT_TRUE(SetFilePointerEx(h, zero, nullptr, FILE_BEGIN));
  DWORD done = 0;
  EXPECT_TRUE(WriteFile(h, "+end", 4, &done, nullptr));
  CloseHandle(h);
  EXPECT_EQ(read(path("log.txt")), "start+end");
}

TEST_F(SystemFile, DeleteOnCloseWaitsForTheLastHandle) {
  HANDLE h = open(path("tmp.bin"), GENERIC_WRITE, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  HANDLE dup = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, FALSE, 0));
  CloseHandle(h);
  // Both handles share one object, so the file has to outlive the first close and go with the
  // second.
  EXPECT_NE(GetFileAttributesA(path("tmp.bin").c_str()), INVALID_FILE_ATTRIBUTES);
  CloseHandle(dup);
  EXPECT_EQ(GetFileAttributesA(path("tmp.bin").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(SystemFile, AttributesFromModeAndName) {
  write(path("plain.txt"), "x");
  write(path("locked.txt"), "x");
  ::chmod(path("locked.txt").c_str(), 0444);
  write(path(".hidden"), "x");
  struct Case {
    std::string path;
    DWORD attributes;
  };
  // Hidden comes from a leading dot in the name as given, so "." is hidden while the same folder
  // under its full path is not. Read-only comes from the missing write bits, and NORMAL appears
  // only when nothing else applies.
  const Case cases[] = {
      {".", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN},
      {root_, FILE_ATTRIBUTE_DIRECTORY},
      {root_ + "/", FILE_ATTRIBUTE_DIRECTORY},
      {"plain.txt", FILE_ATTRIBUTE_NORMAL},
      {"locked.txt", FILE_ATTRIBUTE_READONLY},
      {".hidden", FILE_ATTRIBUTE_HIDDEN},
      {"missing", INVALID_FILE_ATTRIBUTES},
  };
  for (const Case& c : cases) EXPECT_EQ(GetFileAttributesA(c.path.c_str()), c.attributes) << c.path;

  WIN32_FILE_ATTRIBUTE_DATA data{};
  ASSERT_TRUE(GetFileAttributesExA("plain.txt", 0, &data));
  EXPECT_EQ(data.nFileSizeLow, 1u);
  const uint64_t write_time = (uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) | data.ftLastWriteTime.dwLowDateTime;
  struct stat st {};
  ::stat("plain.txt", &st);
  // A file time counts units of 100 ns from the Windows epoch: seconds times 10000000, plus
  // nanoseconds divided by 100, plus the distance between the two epochs. The remainder below 100
  // ns is dropped.
  EXPECT_EQ(write_time, static_cast<uint64_t>(st.st_mtim.tv_sec) * 10000000 + st.st_mtim.tv_nsec / 100 +
                            zwin::kFileTimeUnixOffset);
  EXPECT_NE(data.ftCreationTime.dwHighDateTime, 0u);
}

TEST_F(SystemFile, FullPathsResolveDotsTextually) {
  char cwd[1024];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // Asks the system instead of using root_, since getcwd returns the path with symbolic links
  // resolved.
  const std::string here = cwd;
  struct Case {
    const char* in;
    std::string out;
  };
  // Nothing here has to exist, because the paths are worked out from the text alone. Climbing
  // above the root stops at the root; that row needs a current folder at most four levels deep.
  const Case cases[] = {
      {"a/./b/../c", here + "/a/c"},
      {"/a/b/", "/a/b/"},
      {"../../../..", "/"},
      {"\\x\\y", "/x/y"},
      {"/a//b", "/a/b"},
      {"", here + "/"},
  };
  for (const Case& c : cases) {
    char buf[1024];
    char* file = nullptr;
    EXPECT_EQ(GetFullPathNameA(c.in, sizeof buf, buf, &file), c.out.size()) << c.in;
    EXPECT_EQ(std::string(buf), c.out) << c.in;
  }
  char small[6] = "keep";
  // The path has 6 characters and needs 7 with its terminator. A buffer of 6 gets the needed size
  // back and stays untouched, while a buffer of 7 succeeds and returns 6, without the terminator.
  EXPECT_EQ(GetFullPathNameA("/a/b/c", 6, small, nullptr), 7u);
  EXPECT_STREQ(small, "keep");
  char* file = nullptr;
  char buf[64];
  EXPECT_EQ(GetFullPathNameA("/a/b/c", 7, buf, &file), 6u);
  EXPECT_STREQ(file, "c");
  GetFullPathNameA("/a/b/", sizeof buf, buf, &file);
  // A path that ends in a slash has no file part, so the pointer is reset to null and does not
  // keep the earlier "c".
  EXPECT_EQ(file, nullptr);
  wchar_t wide[64];
  wchar_t* wfile = nullptr;
  // Counts wide characters, not bytes: this name would take 8 bytes in UTF-8.
  EXPECT_EQ(GetFullPathNameW(L"/x/\u00e9t\u00e9", 64, wide, &wfile), 6u);
  EXPECT_STREQ(wfile, L"\u00e9t\u00e9");
}

TEST_F(SystemFile, ListingsMatchWildcardsIgnoringCase) {
  ASSERT_TRUE(CreateDirectoryA("dir", nullptr));
  for (const char* n : {"a.txt", "B.TXT", "c.bin"}) write(path(std::string("dir/") + n), "12345");
  auto list = [](const wchar_t* pattern) {
    // Folder order is not fixed, so the names are compared as a set, and a multiset still shows a
    // name listed twice.
    std::multiset<std::wstring> names;
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(pattern, &data);
    if (h == INVALID_HANDLE_VALUE) return names;
    // The find call has already delivered the first entry, so it is stored before the next one is
    // asked for.
    do names.insert(data.cFileName);
    while (FindNextFileW(h, &data));
    // Checked before FindClose, which could change the last error.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    FindClose(h);
    return names;
  };
  EXPECT_EQ(list(L"dir\\*.*"), (std::multiset<std::wstring>{L".", L"..", L"a.txt", L"B.TXT", L"c.bin"}));
  EXPECT_EQ(list(L"dir/*.TXT"), (std::multiset<std::wstring>{L"a.txt", L"B.TXT"}));
  EXPECT_EQ(list(L"dir/?.bin"), (std::multiset<std::wstring>{L"c.bin"}));

  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileW(L"dir/c.bin", &data);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(data.nFileSizeLow, 5u);
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
  FindClose(h);

  // A folder without a match and a folder that is missing give different errors.
  EXPECT_EQ(FindFirstFileW(L"dir/*.none", &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(FindFirstFileW(L"nodir/*", &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // A handle that is no listing reports the normal end, so a loop over it simply stops.
  EXPECT_FALSE(FindNextFileW(GetCurrentProcess(), &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
}

struct stat stat_of(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st;
}

// Gives a file a distinctive mode and times, so a copy that drops them shows.
void age(const std::string& p) {
  ::chmod(p.c_str(), 0640);
  // The access time comes first, then the modification time. Neither nanosecond part is a multiple
  // of 100, so a copy that went through microseconds or file times would lose digits.
  const timespec times[2] = {{1000000000, 123456789}, {1100000000, 987654321}};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

// Reading a file may move its access time, so this looks before any read.
void expect_aged(const std::string& p) {
  const struct stat st = stat_of(p);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0640u) << p;
  EXPECT_EQ(st.st_mtim.tv_sec, 1100000000) << p;
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654321) << p;
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000) << p;
  EXPECT_EQ(st.st_atim.tv_nsec, 123456789) << p;
}

TEST_F(SystemFile, CopiesAcrossFoldersKeepContentModeAndTimes) {
  ASSERT_TRUE(CreateDirectoryA("from", nullptr));
  ASSERT_TRUE(CreateDirectoryA("to", nullptr));
  write(path("from/save.dat"), std::string(100000, 'S'));
  age(path("from/save.dat"));
  ASSERT_TRUE(CopyFileA("from\\save.dat", "to\\save.dat", TRUE));
  expect_aged(path("to/save.dat"));
  EXPECT_EQ(read(path("to/save.dat")), std::string(100000, 'S'));

  write(path("to/other.dat"), "keep me");
  EXPECT_FALSE(CopyFileA("from/save.dat", "to/other.dat", TRUE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  EXPECT_EQ(read(path("to/other.dat")), "keep me");
  EXPECT_TRUE(CopyFileA("from/save.dat", "to/other.dat", FALSE));
  EXPECT_EQ(read(path("to/other.dat")).size(), 100000u);
  EXPECT_FALSE(CopyFileA("from/missing", "to/x", FALSE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // Nothing but the two files is left behind in the target folder.
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileW(L"to/*", &data);
  int n = 0;
  do ++n;
  while (FindNextFileW(h, &data));
  FindClose(h);
  // The dot entries and the two copies make 4. A leftover temporary file, or an "x" from the
  // failed copy, would raise the count.
  EXPECT_EQ(n, 4);
}

TEST_F(SystemFile, FailedCopyLeavesTheTargetAsItWas) {
  write(path("big.dat"), std::string(1 << 20, 'B'));
  write(path("target.dat"), "precious");
  // The size limit applies to a whole process, so a child takes it on and the parent stays free to
  // write and check.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Writes past 64 KiB fail, so the copy breaks off half way.
    ::signal(SIGXFSZ, SIG_IGN);
    // Far below the 1048576 bytes of the source. With SIGXFSZ ignored, the write that crosses the
    // limit returns an error instead of killing the child.
    const rlimit limit{65536, 65536};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const BOOL ok = CopyFileA("big.dat", "target.dat", FALSE);
    ::_exit(ok ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Exit code 0 means the copy failed as wanted. A child killed by a signal counts as a failure
  // too.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the copy should have failed";
  EXPECT_EQ(read(path("target.dat")), "precious");
}

TEST_F(SystemFile, MovesKeepContentModeAndTimes) {
  ASSERT_TRUE(CreateDirectoryA("a", nullptr));
  ASSERT_TRUE(CreateDirectoryA("b", nullptr));
  write(path("a/one"), "first");
  age(path("a/one"));
  write(path("b/one"), "existing");
  EXPECT_FALSE(MoveFileExA("a\\one", "b\\one", 0));
  // A refused move reports ERROR_ALREADY_EXISTS, where a refused copy reports ERROR_FILE_EXISTS.
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  ASSERT_TRUE(MoveFileExA("a\\one", "b\\one", MOVEFILE_REPLACE_EXISTING));
  expect_aged(path("b/one"));
  EXPECT_EQ(GetFileAttributesA("a/one"), INVALID_FILE_ATTRIBUTES);

  // Onto another file system the move copies and removes the source.
  const std::string other = "/dev/shm/zwin-move-" + std::to_string(::getpid());
  // Only a real rename tells whether the two places are on different file systems. Unless it fails
  // with EXDEV, the file is put back and the rest is skipped.
  if (::rename(path("b/one").c_str(), (other + ".probe").c_str()) == 0 || errno != EXDEV) {
    ::rename((other + ".probe").c_str(), path("b/one").c_str());
    GTEST_SKIP() << "no second file system to move across";
  }
  EXPECT_FALSE(MoveFileExA("b/one", other.c_str(), 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SAME_DEVICE);
  ASSERT_TRUE(MoveFileExA("b/one", other.c_str(), MOVEFILE_COPY_ALLOWED));
  // Across file systems the move is a copy, which has to carry the mode and times over itself.
  expect_aged(other);
  EXPECT_EQ(read(other), "first");
  EXPECT_EQ(GetFileAttributesA("b/one"), INVALID_FILE_ATTRIBUTES);
  ::unlink(other.c_str());
}

TEST(SystemStdHandle, SurvivesCloseHandle) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetStdHandle(STD_OUTPUT_HANDLE), out);
  // Closing reports success each time but must leave the stream open, as the write below shows.
  EXPECT_TRUE(CloseHandle(out));
  EXPECT_TRUE(CloseHandle(out));
  DWORD done = 0;
  EXPECT_TRUE(WriteFile(out, "\n", 1, &done, nullptr));
  EXPECT_EQ(done, 1u);
  EXPECT_EQ(GetStdHandle(7), INVALID_HANDLE_VALUE);
}

TEST_F(SystemFile, WfopenOpensCloseOnExec) {
  ASSERT_TRUE(CreateDirectoryA("logs", nullptr));
  FILE* f = _wfopen("logs\\report.txt", L"wb");
  ASSERT_NE(f, nullptr);
  // The stream's descriptor has to close on exec, as those behind file handles do.
  EXPECT_NE(::fcntl(::fileno(f), F_GETFD) & FD_CLOEXEC, 0);
  std::fputs("line", f);
  std::fclose(f);
  EXPECT_EQ(read(path("logs/report.txt")), "line");
  EXPECT_TRUE(DeleteFileA("logs\\report.txt"));
  EXPECT_FALSE(DeleteFileA("logs\\report.txt"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
