// The macOS forms of the file calls' host needs: stat's birth time,
// fcopyfile with all metadata, renamex_np, F_NOCACHE and F_FULLFSYNC.
#include "win/file_host.h"

#include <copyfile.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zwin {

bool file_facts(const std::string& path, FileFacts* out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  out->mode = st.st_mode;
  out->size = static_cast<uint64_t>(st.st_size);
  out->has_birth = true;
  out->birth = st.st_birthtimespec;
  out->access = st.st_atimespec;
  out->write = st.st_mtimespec;
  return true;
}

void stat_times(const struct stat& st, timespec* access, timespec* write) {
  *access = st.st_atimespec;
  *write = st.st_mtimespec;
}

// Data, permissions, access lists and extended attributes in one call.
bool copy_file_contents(int in, int out) { return ::fcopyfile(in, out, nullptr, COPYFILE_ALL) == 0; }

// A file system without the exclusive rename gets a hard link and an
// unlink, which also refuses an existing target.
bool install_file(const std::string& tmp, const std::string& to, bool exclusive) {
  if (!exclusive) return ::rename(tmp.c_str(), to.c_str()) == 0;
  if (::renamex_np(tmp.c_str(), to.c_str(), RENAME_EXCL) == 0) return true;
  if (errno != ENOTSUP && errno != EINVAL) return false;
  if (::link(tmp.c_str(), to.c_str()) != 0) return false;
  ::unlink(tmp.c_str());
  return true;
}

void uncached_io(int fd) { ::fcntl(fd, F_NOCACHE, 1); }

// F_FULLFSYNC asks the drive to empty its own cache; fsync when the file
// system refuses it.
int full_flush(int fd) { return ::fcntl(fd, F_FULLFSYNC) == 0 ? 0 : ::fsync(fd); }

}  // namespace zwin
