/*
 * Checks the memory budget from three sides: whether a request is admitted, how the limit is
 * chosen, and how a cgroup limit is read. A setting text is parsed into bytes and takes precedence
 * over the cgroup figure, which takes precedence over half of physical memory. The cgroup tests
 * run against a small directory tree built in the temporary directory, so the machine's own limits
 * play no part.
 */
#include "lib/base/memory_budget.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace engine {
namespace {

TEST(MemoryBudgetTest, AdmitsWorkThatFitsBesideWhatIsHeldAndNamesBothFiguresOtherwise) {
  // 600 of the 1000 bytes are held already: 400 more lands exactly on the limit and passes, 401
  // makes 1001 and is refused.
  const MemoryBudget budget{1000, 600};
  EXPECT_TRUE(budget.admit(400).has_value());
  const auto refused = budget.admit(401);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(EngineError(refused.error()).to_json().dump(),
            R"x({"runtimeError":{"MemoryBudgetExceeded":"needs 1001 bytes, budget 1000 )x"
            R"x((ENGINE_MEMORY_BUDGET)"}})x");
  // A sum beyond 2^64 − 1 is refused, not wrapped around into a small number.
  const auto overflow = MemoryBudget{1000, 600}.admit(MemoryBudget::kUnlimited);
  ASSERT_FALSE(overflow.has_value());
  // The sum itself does not fit in 64 bits, so the message shows it capped at 2^64 − 1.
  EXPECT_EQ(overflow.error().text,
            "needs 18446744073709551615 bytes, budget 1000 (ENGINE_MEMORY_BUDGET)");
  // No budget set: everything is admitted.
  EXPECT_TRUE(MemoryBudget{}.admit(MemoryBudget::kUnlimited).has_value());
}

TEST(MemoryBudgetTest, ParsesBytesAndBinarySuffixes) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> bytes;
  };
  // Suffixes count in powers of 1024 and may be lower case. 17179869183 is 2^34 − 1, the largest G
  // count that fits: it gives 2^64 − 2^30 bytes. Zero, signs, fractions, spaces and longer
  // suffixes give nullopt.
  for (const Case& c : {
           Case{"1073741824", 1073741824ull},
           Case{"512K", 512ull << 10},
           Case{"64m", 64ull << 20},
           Case{"2G", 2ull << 30},
           Case{"17179869183G", 17179869183ull << 30},
           Case{"17179869184G", std::nullopt},  // 2^64 bytes
           Case{"18446744073709551616", std::nullopt},
           Case{"0", std::nullopt},
           Case{"0M", std::nullopt},
           Case{"", std::nullopt},
           Case{"G", std::nullopt},
           Case{"-1G", std::nullopt},
           Case{"1.5G", std::nullopt},
           Case{"1GB", std::nullopt},
           Case{"1T", std::nullopt},
           Case{" 1G", std::nullopt},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_memory_size(c.text), c.bytes);
  }
}

TEST(MemoryBudgetTest, ChoosesTheSettingThenTheCgroupThenHalfOfPhysicalMemory) {
  const auto set = choose_memory_budget("3G", 1000, 8000);
  EXPECT_EQ(set.bytes, 3ull << 30);
  EXPECT_FALSE(set.warning);

  const auto cgroup = choose_memory_budget(nullptr, 1000, 8000);
  EXPECT_EQ(cgroup.bytes, 1000u);
  EXPECT_FALSE(cgroup.warning);

  const auto physical = choose_memory_budget(nullptr, std::nullopt, 8000);
  EXPECT_EQ(physical.bytes, 4000u);

  // A setting that cannot be read: warned about, and the default used.
  const auto unreadable = choose_memory_budget("lots", std::nullopt, 8000);
  EXPECT_EQ(unreadable.bytes, 4000u);
  ASSERT_TRUE(unreadable.warning);
  EXPECT_NE(unreadable.warning->find("\"lots\""), std::string::npos) << *unreadable.warning;

  // With physical memory reported as 0, half of it would refuse all work, so the budget is
  // unlimited instead.
  EXPECT_EQ(choose_memory_budget(nullptr, std::nullopt, 0).bytes, MemoryBudget::kUnlimited);
}

// A cgroup list file and a hierarchy under one temporary root, removed again with the object.
// Construct it inside a test body, because the directory name uses the running test's name.
class CgroupTree {
 public:
  CgroupTree()
      : root_(std::filesystem::temp_directory_path() /
              ("memory_budget_test_" +
               std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    // Clears what an earlier run may have left, as a stale memory.max would change the results.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "sys/user.slice/engine.service");
  }
  ~CgroupTree() { std::filesystem::remove_all(root_); }

  // Replaces the file's earlier content. The parent directory must exist already, or nothing is
  // written and no error shows.
  void write(const std::string& relative, const std::string& text) const {
    std::ofstream(root_ / relative) << text;
  }
  std::optional<std::uint64_t> max() const {
    return cgroup_memory_max(root_ / "cgroup", root_ / "sys");
  }

 private:
  std::filesystem::path root_;
};

TEST(MemoryBudgetTest, ReadsTheSmallestMemoryMaxOnTheWayToTheRoot) {
  CgroupTree tree;
  tree.write("cgroup", "0::/user.slice/engine.service\n");
  EXPECT_EQ(tree.max(), std::nullopt);  // no memory.max anywhere

  tree.write("sys/user.slice/engine.service/memory.max", "max\n");
  EXPECT_EQ(tree.max(), std::nullopt);  // unlimited

  tree.write("sys/user.slice/memory.max", "2147483648\n");
  EXPECT_EQ(tree.max(), 2147483648u);  // the parent's limit binds the service too

  // The service's 1 GiB is now below the parent's 2 GiB, so the smaller one wins.
  tree.write("sys/user.slice/engine.service/memory.max", "1073741824\n");
  EXPECT_EQ(tree.max(), 1073741824u);

  // An unreadable limit is passed over rather than ending the walk, which leaves the parent's 2
  // GiB.
  tree.write("sys/user.slice/engine.service/memory.max", "garbage\n");
  EXPECT_EQ(tree.max(), 2147483648u);
}

TEST(MemoryBudgetTest, IgnoresCgroupV1AndPathsThatLeaveTheHierarchy) {
  CgroupTree tree;
  // This limit is there to be found if one of the lines below were wrongly followed to the root.
  tree.write("sys/memory.max", "1000\n");
  tree.write("cgroup", "4:memory:/user.slice\n");
  EXPECT_EQ(tree.max(), std::nullopt);
  // The v2 form is right this time, but the path climbs above the hierarchy's root.
  tree.write("cgroup", "0::/../../etc\n");
  EXPECT_EQ(tree.max(), std::nullopt);
}

}  // namespace
}  // namespace engine
