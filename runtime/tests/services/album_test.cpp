// Album screenshots: photos saved through the screenshot interface land as
// opaque PNG files of the right size, each under a name of its own.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "core/config.h"
#include "guest/kit.h"
#include "kernel/mem.h"
#include "kernel/service.h"
#include "services/album.h"

namespace {

namespace fs = std::filesystem;
namespace ipc = zolt::ipc;
namespace services = zolt::services;

// A decoded photo. The defaults stand for a file that could not be opened, and ok turns true after
// the last row and the trailer have been read.
struct Png {
  bool ok = false;
  uint32_t width = 0, height = 0;
  int color_type = -1, bit_depth = 0;
  std::vector<uint8_t> rgb;  // rows top to bottom
};

// libpng reports errors by longjmp, so the file is owned by the caller.
bool decode_png(FILE* f, Png& out) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // An error in any libpng call below jumps back here with a nonzero value. The pixel vector
  // belongs to the caller, so the jump skips no destructor of a local object.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_init_io(png, f);
  png_read_info(png, info);
  out.width = png_get_image_width(png, info);
  out.height = png_get_image_height(png, info);
  out.color_type = png_get_color_type(png, info);
  out.bit_depth = png_get_bit_depth(png, info);
  // The row size comes from the file's own format: 3 bytes per pixel for 8-bit RGB, so 3840 for a
  // width of 1280.
  const size_t row = png_get_rowbytes(png, info);
  out.rgb.resize(row * out.height);
  for (uint32_t y = 0; y < out.height; ++y) png_read_row(png, &out.rgb[y * row], nullptr);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

Png read_png(const std::string& path) {
  Png out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  // The decoder returns normally even after a libpng error, so the file is closed on both
  // outcomes.
  out.ok = decode_png(f, out);
  std::fclose(f);
  return out;
}

fs::path tmp_dir() {
  const char* t = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset.
  return fs::path(t && *t ? t : "/tmp");
}

// The error code overload turns a folder that does not exist into an empty list instead of an
// exception, which the cases that save nothing rely on. Sorting makes the order independent of the
// file system.
std::vector<fs::path> photos(const fs::path& dir) {
  std::vector<fs::path> list;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) list.push_back(e.path());
  std::sort(list.begin(), list.end());
  return list;
}

class Album : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tmp_dir() / "album-test";
    zolt::config_set("album", "dir", dir.c_str());
    app = services::make_screenshot_app();
  }

  // A guest image buffer of `bytes`, pixel i = (i, i >> 8, 7, alpha 0).
  uint64_t image(uint64_t bytes) {
    // Rounds up to whole 4096-byte pages: 64 bytes take one page, and a 720p image takes exactly
    // 900.
    const uint64_t a = zolt::mem::alloc_kernel((bytes + 4095) & ~uint64_t{4095}, 4096);
    auto* p = reinterpret_cast<uint8_t*>(a);
    // Stops before a partial pixel, so a size that is not a multiple of 4 is never overrun.
    for (uint64_t i = 0; i + 3 < bytes; i += 4) {
      p[i] = static_cast<uint8_t>(i / 4);
      p[i + 1] = static_cast<uint8_t>(i / 4 >> 8);
      p[i + 2] = 7;
      p[i + 3] = 0;
    }
    return a;
  }

  // Sends save command `cmd` with raw word `kind` and the buffer as type A.
  std::vector<uint8_t> save(uint32_t cmd, uint32_t kind, uint64_t address, uint64_t size, bool as_x = false) {
    // The request is 72 bytes long, with the kind in the first word and the option word at offset
    // 64.
    uint8_t raw[72] = {};
    std::memcpy(raw, &kind, 4);
    const uint32_t option = 0x5;
    std::memcpy(raw + 64, &option, 4);
    ipc::Request rq;
    rq.cmd = cmd;
    rq.data = raw;
    rq.size = sizeof(raw);
    (as_x ? rq.x : rq.a).push_back({address, size});
    ipc::Response rs;
    // The service returns 0 even when it saves no photo, so callers have to tell the outcome from
    // the returned entry and the folder.
    EXPECT_EQ(app->handle(rq, rs), 0u);
    return rs.data;
  }

  fs::path dir;
  std::shared_ptr<ipc::Service> app;
};

// The 64-bit factor makes the whole product 64-bit. The sizes are 3686400 and 8294400 bytes, at 4
// bytes per pixel.
constexpr uint64_t k720 = 1280ull * 720 * 4, k1080 = 1920ull * 1080 * 4;

TEST_F(Album, PhotoIsWrittenAsAnOpaquePngOfTheChosenSize) {
  // The buffer is 100 bytes larger than the image, which must change neither the size nor the
  // pixels.
  const uint64_t buf = image(k720 + 100);
  const std::vector<uint8_t> entry = save(203, 2, buf, k720 + 100);
  const auto files = photos(dir);
  ASSERT_EQ(files.size(), 1u);
  const Png png = read_png(files[0].string());
  ASSERT_TRUE(png.ok);
  EXPECT_EQ(png.width, 1280u);
  EXPECT_EQ(png.height, 720u);
  EXPECT_EQ(png.color_type, PNG_COLOR_TYPE_RGB) << "no alpha in the file";
  EXPECT_EQ(png.bit_depth, 8);
  const size_t pixel = 1280 * 3 + 5;  // row 3, column 5
  // Pixel 3845 is 0x0F05, so red is 5 and green is 15. An error in row order or stride would give
  // other values here.
  EXPECT_EQ(png.rgb[pixel * 3], static_cast<uint8_t>(pixel));
  EXPECT_EQ(png.rgb[pixel * 3 + 1], static_cast<uint8_t>(pixel >> 8));
  EXPECT_EQ(png.rgb[pixel * 3 + 2], 7u);

  // The entry starts with the file size as 8 bytes; the year is at 16 and the month at 18.
  ASSERT_EQ(entry.size(), 32u);
  uint64_t size = 0;
  std::memcpy(&size, entry.data(), 8);
  EXPECT_EQ(size, fs::file_size(files[0]));
  uint16_t year = 0;
  std::memcpy(&year, &entry[16], 2);
  EXPECT_GE(year, 2024);
  EXPECT_GE(entry[18], 1);
  EXPECT_LE(entry[18], 12);
  EXPECT_EQ(entry[24], 1u);
  EXPECT_EQ(entry[31], 1u);
  const std::string name = files[0].filename().string();
  // The time in the name varies, so the length alone is compared; a numbered suffix such as _2
  // would make it longer.
  EXPECT_EQ(name.size(), std::string("2025-01-02_03-04-05-678.png").size()) << name;
}

// Kinds 0 and 2 give 720p, and 1 and 3 give 1080p. A larger buffer does not raise the size, and
// one that is even a byte short saves nothing.
TEST_F(Album, SizeFollowsTheFirstWordAndTheBuffer) {
  const uint64_t small = image(k720), large = image(k1080);
  const struct {
    const char* name;
    uint32_t kind;
    uint64_t address, size;
    bool saved;
    uint32_t width;
  } cases[] = {
      {"1 with a 720p buffer is too small", 1, small, k720, false, 0},
      {"2 with a 720p buffer", 2, small, k720, true, 1280},
      {"0 with a 1080p buffer stays 720p", 0, large, k1080, true, 1280},
      {"3 with a 1080p buffer", 3, large, k1080, true, 1920},
      {"no buffer", 0, 0, 0, false, 0},
      {"short buffer", 0, small, k720 - 1, false, 0},
  };
  for (const auto& c : cases) {
    // Clears the folder so that the count belongs to this case alone; the save that follows has to
    // create it again.
    fs::remove_all(dir);
    const std::vector<uint8_t> entry = save(210, c.kind, c.address, c.size);
    const auto files = photos(dir);
    ASSERT_EQ(files.size(), c.saved ? 1u : 0u) << c.name;
    if (!c.saved) {
      // A photo that was not saved is reported as an entry of 32 zero bytes.
      EXPECT_EQ(entry, std::vector<uint8_t>(32, 0)) << c.name;
      continue;
    }
    EXPECT_EQ(read_png(files[0].string()).width, c.width) << c.name;
  }
}

TEST_F(Album, LargestOfTheBuffersIsTheImage) {
  const uint64_t small = image(64), large = image(k720);
  uint8_t raw[8] = {};
  ipc::Request rq;
  rq.cmd = 205;
  rq.data = raw;
  rq.size = sizeof(raw);
  // The image is the second type X buffer, behind a 64-byte one and empty slots, so taking the
  // first buffer or looking at type A alone would save nothing.
  rq.a = {{small, 64}, {0, 0}};
  rq.x = {{0, 0}, {large, k720}};
  ipc::Response rs;
  EXPECT_EQ(app->handle(rq, rs), 0u);
  ASSERT_EQ(photos(dir).size(), 1u);
}

TEST_F(Album, SavesAtOnceFromTwoThreadsGetDistinctNames) {
  const uint64_t buf = image(k720);
  auto saver = [&] {
    for (int i = 0; i < 3; ++i) save(203, 0, buf, k720);
  };
  std::thread a(saver), b(saver);
  a.join();
  b.join();
  // Two threads with three saves each. Two saves that picked the same name would leave fewer than
  // six files.
  EXPECT_EQ(photos(dir).size(), 6u);
}

TEST(AlbumNames, NumberedNamesGoOnPastTheLastOneWithoutOverwriting) {
  const fs::path dir = tmp_dir() / "album-names";
  fs::create_directories(dir);
  const std::string stamp = "2025-01-02_03-04-05-123";
  // Asking for a name does not create the file, so the test writes each one itself to make it
  // taken.
  EXPECT_EQ(services::detail::album_free_name(dir.string(), stamp), (dir / (stamp + ".png")).string());
  std::ofstream(dir / (stamp + ".png")) << "keep";
  EXPECT_EQ(services::detail::album_free_name(dir.string(), stamp), (dir / (stamp + "_2.png")).string())
      << "a second save in the same millisecond";
  // Takes every suffix from _2 to _99, so that the search has to go on into three digits.
  for (int n = 2; n <= 99; ++n) std::ofstream(dir / (stamp + "_" + std::to_string(n) + ".png")) << "keep";
  EXPECT_EQ(services::detail::album_free_name(dir.string(), stamp), (dir / (stamp + "_100.png")).string())
      << "after the last numbered name the next photo gets a fresh name";
  const std::string unusable(300, 'a');  // longer than a file name may be
  EXPECT_EQ(services::detail::album_free_name(dir.string(), unusable), (dir / (unusable + ".png")).string())
      << "a name that cannot be checked ends the search; its write reports why";
}

TEST(AlbumFolder, RelativeFolderSitsBesideTheExecutable) {
  // On Linux this link points to the running binary, so the expected folder does not depend on the
  // working directory.
  const fs::path exe = fs::read_symlink("/proc/self/exe").parent_path();
  const struct {
    const char* setting;
    std::string want;
  } cases[] = {
      {"", (exe / "album").string()},
      {"shots/album", (exe / "shots/album").string()},
      {"/abs/photos", "/abs/photos"},
  };
  for (const auto& c : cases) {
    // The folder is looked up from the setting at every call, so one process can go through all
    // the cases.
    zolt::config_set("album", "dir", c.setting);
    EXPECT_EQ(services::album_dir(), c.want) << c.setting;
  }
}

TEST(AlbumWrite, FailureLeavesNoFileAndKeepsWhatWasThere) {
  const fs::path base = tmp_dir();
  const std::vector<uint8_t> px(4 * 4 * 4, 0x80);
  std::string error;
  // The parent folder is missing, so the write has to fail with a message and must not create the
  // folder.
  EXPECT_FALSE(services::album_write_png((base / "missing" / "x.png").string(), px.data(), 4, 4, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(fs::exists(base / "missing"));
  EXPECT_TRUE(services::album_write_png((base / "ok.png").string(), px.data(), 4, 4, &error)) << error;
  EXPECT_EQ(read_png((base / "ok.png").string()).width, 4u);
  // After a successful write, no temporary file may be left beside the photo.
  EXPECT_FALSE(fs::exists(base / "ok.png.tmp"));
}

}  // namespace
