// Child process of the crash tests.
//   commit ROOT K  makes a fixed set of changes to the save at ROOT and commits
//                  them, dying by SIGKILL at the K-th step of the commit (0: never)
//   recover ROOT K opens the save, dying by SIGKILL at the K-th step of its
//                  recovery (0: never)
//   dump ROOT      opens the save (finishing what a crash left) and prints every
//                  visible file with its content, in path order
//   exit           ends at once (its pid is then a dead process's)
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "services/fs/volume.h"
#include "services/fs/volume_internal.h"

namespace fs = zolt::services::fs;

namespace {

long g_kill_at = 0;
long g_steps = 0;

void on_step(const char*) {
  if (++g_steps == g_kill_at) std::raise(SIGKILL);
}

bool put(fs::Volume& v, const std::string& path, const std::string& text) {
  std::shared_ptr<fs::VFile> f;
  if (v.open_file(path, fs::kOpenWrite | fs::kOpenAppend, &f) != 0) {
    if (v.create_file(path, 0) != 0) return false;
    if (v.open_file(path, fs::kOpenWrite | fs::kOpenAppend, &f) != 0) return false;
  }
  return f->set_size(0) == 0 && f->write(0, text.data(), text.size()) == 0;
}

int commit(const char* root) {
  fs::Volume v(root, true, false, 0);
  if (!v.ok()) return 2;
  bool ok = put(v, "/mod.txt", "new mod");
  ok &= v.delete_file("/del.txt") == 0;
  ok &= v.delete_dir_recursive("/dir") == 0;
  ok &= v.create_dir("/dir") == 0;
  ok &= put(v, "/dir/a.txt", "new a");
  ok &= v.rename_file("/ren.txt", "/renamed.txt") == 0;
  ok &= v.rename_dir("/tree", "/tree2") == 0;
  ok &= v.delete_file("/swap.txt") == 0;
  ok &= put(v, "/swap.txt", "new swap");
  ok &= v.create_dir("/new") == 0;
  for (int i = 0; i < 10; ++i) {
    const std::string n = std::to_string(i);
    ok &= put(v, "/new/n" + n, "fresh " + n);
    ok &= put(v, "/many/f" + n, "changed " + n);
    ok &= v.delete_file("/many/g" + n) == 0;
  }
  if (!ok) return 3;
  fs::seam::set_step_hook(on_step);
  return v.commit() == 0 ? 0 : 4;
}

void dump_tree(fs::Volume& v, const std::string& folder) {
  std::vector<fs::DirItem> items;
  if (v.list_dir(folder, &items) != 0) {
    std::printf("! list %s\n", folder.c_str());
    return;
  }
  for (const fs::DirItem& item : items) {
    const std::string p = folder == "/" ? "/" + item.name : folder + "/" + item.name;
    if (item.is_folder) {
      std::printf("%s/\n", p.c_str());
      dump_tree(v, p);
      continue;
    }
    std::shared_ptr<fs::VFile> f;
    std::string text(item.size, '\0');
    uint64_t got = 0;
    if (v.open_file(p, fs::kOpenRead, &f) != 0 || f->read(0, text.data(), text.size(), &got) != 0) {
      std::printf("! read %s\n", p.c_str());
      continue;
    }
    text.resize(got);
    std::printf("%s = %s\n", p.c_str(), text.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "exit") == 0) return 0;
  if (argc >= 4 && std::strcmp(argv[1], "commit") == 0) {
    g_kill_at = std::atol(argv[3]);
    return commit(argv[2]);
  }
  if (argc >= 4 && std::strcmp(argv[1], "recover") == 0) {
    g_kill_at = std::atol(argv[3]);
    fs::seam::set_step_hook(on_step);
    fs::Volume v(argv[2], true, false, 0);
    return v.ok() ? 0 : 2;
  }
  if (argc >= 3 && std::strcmp(argv[1], "dump") == 0) {
    fs::Volume v(argv[2], true, false, 0);
    if (!v.ok()) return 2;
    dump_tree(v, "/");
    return 0;
  }
  return 1;
}
