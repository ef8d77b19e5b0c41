// The driver constant banks translated shaders read, and the stage
// numberings that choose a bank's block. Every fill goes into a 2048-byte
// buffer that ends where an inaccessible page begins, so a write past the
// bank's last byte faults.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <vector>

#include "nvn/shader_cache/compute_table.h"
#include "nvn/gpu/driver_banks.h"
#include "nvn/gpu/shader_stages.h"
#include "nvn/shader_cache/control.h"

namespace zolt::nvn::gpu {
namespace {

// Checks what the driver bank fills write by building the expected bank in a vector and comparing
// all its bytes, so a stray write inside the bank fails just as a missing one does. put and
// put_entry lay down expected values, and ranges makes addresses and sizes that tell entries
// apart. The graphics test builds its expectation inline, while the compute tests go through
// expect_compute_fill, which sets the fill against reference_compute. The last test checks the
// stage mappings, among them the block number behind the offsets the graphics test uses.
class GuardedBank {
 public:
  GuardedBank() {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    base_ = static_cast<uint8_t*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    EXPECT_NE(base_, MAP_FAILED);
    EXPECT_EQ(mprotect(base_ + page, page, PROT_NONE), 0);
    // mprotect works on whole pages, so the bank is pushed up against the boundary: with 4096-byte
    // pages it starts at base_ + 2048 and its last byte is base_ + 4095. A page must be at least
    // kDriverBankBytes long.
    bank_ = base_ + page - kDriverBankBytes;
    page_ = page;
    std::memset(bank_, 0xCD, kDriverBankBytes);  // the fill must clear what was there
  }
  // Unmaps both pages, the guard included. The object is the sole owner of the mapping, so it is
  // kept as a local and not copied.
  ~GuardedBank() { munmap(base_, 2 * page_); }
  uint8_t* data() { return bank_; }
  std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(bank_, bank_ + kDriverBankBytes); }

 private:
  uint8_t* base_ = nullptr;
  uint8_t* bank_ = nullptr;
  size_t page_ = 0;
};

template <class T>
void put(std::vector<uint8_t>& v, size_t at, T value) {
  // memcpy lets a value land at an offset that is not aligned for T. The explicit template
  // argument sets how many bytes are written, and at + sizeof(T) must stay inside the vector.
  std::memcpy(v.data() + at, &value, sizeof value);
}

// Writes 12 bytes of a 16-byte entry: the address at +0 and the size at +8, saturated to 32 bits.
// Bytes 12 to 15 keep the zeros of the caller's vector.
void put_entry(std::vector<uint8_t>& v, size_t at, const DriverRange& r) {
  put<uint64_t>(v, at, r.address);
  put<uint32_t>(v, at + 8, r.size > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(r.size));
}

// ranges(16, 2)[3] is address 0x7100203000 with size 0x103. Tags are 0x100000 apart, so lists of
// up to 256 entries with different tags share no address.
std::vector<DriverRange> ranges(size_t n, uint64_t tag) {
  std::vector<DriverRange> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = {0x7100000000ull + tag * 0x100000 + i * 0x1000, 0x100 + i};
  return out;
}

TEST(NvnDriverBanks, GraphicsFillPutsEachStageInItsBlock) {
  // Where each NVN stage's 16 ranges begin.
  const struct {
    int stage;
    // A block is 16 ranges of 16 bytes, so block b begins at 272 + 256 * b: stage 2 uses block 3,
    // which gives 1040.
    int block_at;  // -1: no block
  } cases[] = {{0, 272}, {1, 1296}, {2, 1040}, {3, 528}, {4, 784}, {5, -1}, {7, -1}, {-1, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    std::vector<DriverRange> r = ranges(16, static_cast<uint64_t>(c.stage + 2));
    r[3].size = 0x1'0000'0000ull;        // clamped
    r[4].size = 0xFFFF'FFFF'FFFF'FFFFull;  // clamped, address whole
    r[4].address = 0xFEDC'BA98'7654'3210ull;
    GuardedBank bank;
    // The used length is the same for every stage, even one without a block: the last word sits at
    // 1604 and ends at 1608.
    EXPECT_EQ(fill_driver_bank_graphics(bank.data(), c.stage, r.data(), 0xDEADBEEFu), 1608u);
    std::vector<uint8_t> want(kDriverBankBytes, 0);
    if (c.block_at >= 0) {
      for (size_t k = 0; k < 16; ++k) put_entry(want, c.block_at + 16 * k, r[k]);
    }
    // The five blocks end at 272 + 5 * 256 = 1552, so this word follows them directly.
    put<uint32_t>(want, 1552, 0x42800000u);
    put<uint32_t>(want, 1604, 0xDEADBEEFu);
    EXPECT_EQ(bank.bytes(), want);
  }
  // Fragment: range 0 at 1296, range 15 at 1536.
  std::vector<DriverRange> r = ranges(16, 9);
  GuardedBank bank;
  fill_driver_bank_graphics(bank.data(), 1, r.data(), 0);
  uint64_t a0, a15;
  std::memcpy(&a0, bank.data() + 1296, 8);
  std::memcpy(&a15, bank.data() + 1536, 8);
  EXPECT_EQ(a0, r[0].address);
  EXPECT_EQ(a15, r[15].address);
}

// The counts are stored as bytes, so each argument must be at most 255; 256 would become 0.
shader_cache::ShaderControl counts(unsigned a, unsigned s, unsigned v, unsigned w) {
  shader_cache::ShaderControl c;
  c.valid = true;
  c.layout_201 = true;
  c.stage = shader_cache::kNvnStageCompute;
  c.bank_ranges_a = static_cast<uint8_t>(a);
  c.bank_ranges_b = static_cast<uint8_t>(s);
  c.bank_textures = static_cast<uint8_t>(v);
  c.bank_images = static_cast<uint8_t>(w);
  return c;
}

struct ComputeInputs {
  // 255 entries cover the largest count a byte can hold, so no fill reads past a list.
  std::vector<DriverRange> uniform = ranges(255, 1);
  std::vector<DriverRange> storage = ranges(255, 2);
  std::vector<uint64_t> first, second;
  ComputeInputs() {
    for (uint64_t i = 0; i < 255; ++i) {
      first.push_back(0xAAAA'0000'0000'0000ull | (0x1000 + i));  // only the low word lands
      second.push_back(0xBBBB'0000'0000'0000ull | (0x2000 + i));
    }
    storage[5].size = 0x2'0000'0000ull;
  }
};

// The layout laid out without a bound in a buffer of its full length, the
// capped entries written, and then cut at the bank's end.
std::vector<uint8_t> reference_compute(const shader_cache::ShaderControl& c, const ComputeInputs& in, uint32_t* used) {
  const size_t a = c.bank_ranges_a, s = c.bank_ranges_b, v = c.bank_textures, w = c.bank_images;
  // A 16-byte head, 16 bytes per range and 8 per value: counts 2, 1, 3, 0 end at 16 + 48 + 24 =
  // 88. With 255 of each the end is 12256, and *used is capped at 2048.
  const size_t end = 16 + 16 * (a + s) + 8 * (v + w);
  std::vector<uint8_t> full(end + 16, 0);
  // The caps limit what is written, not the layout: storage entries still begin after all a
  // uniform slots, and the slots past the cap stay zero.
  for (size_t i = 0; i < std::min<size_t>(a, 16); ++i) put_entry(full, 16 + 16 * i, in.uniform[i]);
  for (size_t i = 0; i < std::min<size_t>(s, 16); ++i) put_entry(full, 16 + 16 * (a + i), in.storage[i]);
  for (size_t i = 0; i < std::min<size_t>(v, 64); ++i) {
    put<uint32_t>(full, 16 + 16 * (a + s) + 8 * i, static_cast<uint32_t>(in.first[i]));
  }
  for (size_t i = 0; i < std::min<size_t>(w, 16); ++i) {
    put<uint32_t>(full, 16 + 16 * (a + s) + 8 * v + 8 * i, static_cast<uint32_t>(in.second[i]));
  }
  full.resize(std::max<size_t>(full.size(), kDriverBankBytes));
  // Ranges start at multiples of 16 and values at multiples of 8, so the cut at 2048 never splits
  // an entry.
  full.resize(kDriverBankBytes);
  *used = static_cast<uint32_t>(std::min<size_t>(end, kDriverBankBytes));
  return full;
}

void expect_compute_fill(unsigned a, unsigned s, unsigned v, unsigned w, const ComputeInputs& in) {
  SCOPED_TRACE(testing::Message() << "a " << a << " s " << s << " v " << v << " w " << w);
  const shader_cache::ShaderControl c = counts(a, s, v, w);
  GuardedBank bank;
  const uint32_t got = fill_driver_bank_nvn2_compute(bank.data(), c, in.uniform.data(), in.storage.data(),
                                                     in.first.data(), in.second.data());
  uint32_t want_used = 0;
  const std::vector<uint8_t> want = reference_compute(c, in, &want_used);
  EXPECT_EQ(got, want_used);
  EXPECT_EQ(bank.bytes(), want);
}

TEST(NvnDriverBanks, ComputeFillFollowsTheFourCounts) {
  const ComputeInputs in;
  {
    const shader_cache::ShaderControl c = counts(2, 1, 3, 0);
    // The starts of the four lists and then the end; the last two are equal because the fourth
    // list is empty.
    EXPECT_EQ(nvn2_compute_table(c), (std::array<uint32_t, 5>{16, 48, 64, 88, 88}));
    GuardedBank bank;
    EXPECT_EQ(fill_driver_bank_nvn2_compute(bank.data(), c, in.uniform.data(), in.storage.data(), in.first.data(),
                                            in.second.data()),
              88u);
    uint64_t u1, s0;
    uint32_t v2, after;
    std::memcpy(&u1, bank.data() + 32, 8);
    std::memcpy(&s0, bank.data() + 48, 8);
    // The third value sits at 64 + 8 * 2 = 80. Only its low four bytes are filled, so 84 must read
    // zero.
    std::memcpy(&v2, bank.data() + 80, 4);
    std::memcpy(&after, bank.data() + 84, 4);
    EXPECT_EQ(u1, in.uniform[1].address);
    EXPECT_EQ(s0, in.storage[0].address);
    EXPECT_EQ(v2, 0x1002u);
    EXPECT_EQ(after, 0u);
  }
  {
    // Twenty uniform ranges: sixteen written, the layout still moves on.
    const shader_cache::ShaderControl c = counts(20, 0, 0, 0);
    GuardedBank bank;
    EXPECT_EQ(fill_driver_bank_nvn2_compute(bank.data(), c, in.uniform.data(), in.storage.data(), in.first.data(),
                                            in.second.data()),
              336u);
    uint64_t last;
    std::memcpy(&last, bank.data() + 256, 8);
    EXPECT_EQ(last, in.uniform[15].address);
    EXPECT_EQ(std::vector<uint8_t>(bank.data() + 272, bank.data() + 336), std::vector<uint8_t>(64, 0));
  }
  expect_compute_fill(2, 1, 3, 0, in);
  expect_compute_fill(0, 0, 0, 0, in);
  expect_compute_fill(126, 1, 0, 1, in);  // the storage entry at 2032 just fits; the value at 2048 does not
  expect_compute_fill(0, 127, 0, 0, in);
  expect_compute_fill(0, 0, 254, 1, in);  // 16 + 8 * 254 = 2048: the second list starts past the end
}

TEST(NvnDriverBanks, ComputeFillNeverWritesPastTheBankForAnyCounts) {
  const ComputeInputs in;
  // The fixed seed gives the same counts on each run, so a failing combination can be repeated.
  std::mt19937 rng(4242);
  auto any = [&rng] { return static_cast<unsigned>(rng() % 256); };
  // Each count in turn takes all 256 values while the other three are random.
  for (int which = 0; which < 4; ++which) {
    for (unsigned n = 0; n < 256; ++n) {
      unsigned c[4] = {any(), any(), any(), any()};
      c[which] = n;
      expect_compute_fill(c[0], c[1], c[2], c[3], in);
    }
  }
  expect_compute_fill(255, 255, 255, 255, in);
  // Null lists write none of their entries but keep the layout.
  GuardedBank bank;
  EXPECT_EQ(fill_driver_bank_nvn2_compute(bank.data(), counts(3, 3, 3, 3), nullptr, nullptr, nullptr, nullptr),
            16u + 16 * 6 + 8 * 6);
  EXPECT_EQ(bank.bytes(), std::vector<uint8_t>(kDriverBankBytes, 0));
}

TEST(NvnShaderStages, TheThreeNumberingsAgree) {
  const struct {
    shader_cache::ShaderStage stage;
    int nvn;
    int slot;
    int bank_block;
  } cases[] = {
      {shader_cache::ShaderStage::vertex, 0, 0, 0},       {shader_cache::ShaderStage::fragment, 1, 1, 4},  {shader_cache::ShaderStage::geometry, 2, 2, 3},
      {shader_cache::ShaderStage::tess_control, 3, 3, 1}, {shader_cache::ShaderStage::tess_eval, 4, 4, 2}, {shader_cache::ShaderStage::compute, 5, 5, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shader_cache::stage_name(c.stage));
    EXPECT_EQ(nvn_stage_of(c.stage), c.nvn);
    EXPECT_EQ(shader_stage_of_nvn(c.nvn), c.stage);
    EXPECT_EQ(program_slot(c.stage), c.slot);
    EXPECT_EQ(graphics_bank_block(c.nvn), c.bank_block);
  }
  EXPECT_EQ(nvn_stage_of(shader_cache::ShaderStage::unknown), -1);
  // Values outside the enum must give -1 and not index past a table.
  EXPECT_EQ(nvn_stage_of(static_cast<shader_cache::ShaderStage>(7)), -1);
  EXPECT_EQ(program_slot(static_cast<shader_cache::ShaderStage>(200)), -1);
  EXPECT_EQ(shader_stage_of_nvn(6), shader_cache::ShaderStage::unknown);
  EXPECT_EQ(shader_stage_of_nvn(-1), shader_cache::ShaderStage::unknown);
  EXPECT_EQ(graphics_bank_block(5), -1);
}

}  // namespace
}  // namespace zolt::nvn::gpu
