#include <kivo/host/PersistFile.h>

#include <kivo/vm/Unit.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <unistd.h>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class PersistFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kivo-persist-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    unit_.globalMemPersist() = {1, 2, 3, 4};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string file() const { return (dir_ / "app.persist").string(); }
  void writeFile(const std::string& bytes) { std::ofstream(file(), std::ios::binary) << bytes; }
  std::string readFile() const {
    std::ifstream in(file(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::size_t entries() const {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()));
  }

  std::filesystem::path dir_;
  kivo::vm::Unit unit_{"App", 4};
  std::ostringstream warnings_;
};

TEST_F(PersistFileTest, SavesAndRestoresEveryByte) {
  kivo::host::savePersistentFile(unit_, file());
  EXPECT_EQ(readFile(), std::string("\x01\x02\x03\x04", 4));
  EXPECT_EQ(entries(), 1u);  // no temporary file left behind
  unit_.globalMemPersist() = {0, 0, 0, 0};
  EXPECT_TRUE(kivo::host::restorePersistentFile(unit_, file(), warnings_));
  EXPECT_THAT(unit_.globalMemPersist(), ElementsAre(1, 2, 3, 4));
  EXPECT_EQ(warnings_.str(), "");
}

TEST_F(PersistFileTest, AMissingFileChangesNothing) {
  EXPECT_FALSE(kivo::host::restorePersistentFile(unit_, file(), warnings_));
  EXPECT_THAT(unit_.globalMemPersist(), ElementsAre(1, 2, 3, 4));
}

TEST_F(PersistFileTest, AFileOfAnotherSizeIsRestoredByPositionWithAWarning) {
  writeFile("\x09\x08");
  EXPECT_TRUE(kivo::host::restorePersistentFile(unit_, file(), warnings_));
  EXPECT_THAT(unit_.globalMemPersist(), ElementsAre(9, 8, 3, 4));
  EXPECT_THAT(warnings_.str(), HasSubstr("holds 2 bytes, the application's persistent globals 4"));
}

TEST_F(PersistFileTest, ReplacingKeepsTheOldFilesPermissions) {
  writeFile("old");
  std::filesystem::permissions(file(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                           std::filesystem::perms::group_read);
  kivo::host::savePersistentFile(unit_, file());
  EXPECT_EQ(readFile(), std::string("\x01\x02\x03\x04", 4));
  EXPECT_EQ(std::filesystem::status(file()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read);
}

TEST_F(PersistFileTest, AFailedSaveLeavesWhatWasThereAndNoTemporaryFile) {
  // The rename cannot replace a folder that holds something.
  std::filesystem::create_directory(file());
  std::ofstream(std::filesystem::path(file()) / "keep") << "x";
  EXPECT_THROW(kivo::host::savePersistentFile(unit_, file()), std::runtime_error);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(file()) / "keep"));
  EXPECT_EQ(entries(), 1u);
}

TEST_F(PersistFileTest, AnUnreadableFileIsAnError) {
  std::filesystem::create_directory(file());  // exists, but cannot be read as a file
  EXPECT_THROW(kivo::host::restorePersistentFile(unit_, file(), warnings_), std::runtime_error);
  EXPECT_THAT(unit_.globalMemPersist(), ElementsAre(1, 2, 3, 4));
}

}  // namespace
