// Handing freed memory back to the system, with the process's memory locked
// as --realtime locks it.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "service/ProcessSetup.h"

namespace fieldbus {

namespace {

// AddressSanitizer and ThreadSanitizer replace malloc with their own, which
// holds freed blocks back and has no heap for malloc_trim to hand back.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerAllocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizerAllocator = true;
#else
constexpr bool kSanitizerAllocator = false;
#endif
#else
constexpr bool kSanitizerAllocator = false;
#endif

std::size_t residentBytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "re");
  unsigned long size = 0;
  unsigned long resident = 0;
  if (statm != nullptr) {
    if (std::fscanf(statm, "%lu %lu", &size, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// 48 MB in small blocks, one in 64 kept: nearly all of it freed, in pieces
// that only a trim of the heap's inside can hand back.
TEST(ProcessSetupTest, FreedMemoryGoesBackAlsoWhenMemoryIsLocked) {
  if (kSanitizerAllocator) GTEST_SKIP() << "the sanitizer's allocator keeps freed blocks and trims nothing";
  if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0) GTEST_SKIP() << "memory cannot be locked here";
  EXPECT_TRUE(process_setup::memoryLocked());
  constexpr std::size_t kBlock = 4000;
  constexpr std::size_t kBlocks = 12000;
  std::vector<char*> blocks(kBlocks);
  for (char*& block : blocks) {
    block = new char[kBlock];
    std::memset(block, 1, kBlock);
  }
  for (std::size_t i = 0; i < kBlocks; ++i) {
    if (i % 64 != 0) {
      delete[] blocks[i];
      blocks[i] = nullptr;
    }
  }
  const std::size_t freed = residentBytes();
  process_setup::returnFreedMemory();
  const std::size_t trimmed = residentBytes();
  EXPECT_TRUE(process_setup::memoryLocked()) << "locked again";
  munlockall();
  for (char* block : blocks) delete[] block;
  EXPECT_LT(trimmed + 30 * 1024 * 1024, freed) << "resident " << freed << " before, " << trimmed << " after";
}

}  // namespace

}  // namespace fieldbus
