#include <kivo/host/PersistFile.h>

#include <kivo/imagegen/ImageWriter.h>
#include <kivo/vm/Unit.h>
#include <kivo/vm/VirtualMachine.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using kivo::imagegen::persistentAddress;
using kivo::vm::Access;
using kivo::vm::DataType;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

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
  /// Saves the memory's bytes as they are set to values.
  void saveAs(kivo::host::PersistFile& persist, std::vector<unsigned char> values) {
    unit_.globalMemPersist() = std::move(values);
    persist.save();
  }

  std::filesystem::path dir_;
  kivo::vm::Unit unit_{"App", 4};
  std::ostringstream warnings_;
};

TEST_F(PersistFileTest, SavesAndRestoresEveryByteInTwoSlots) {
  kivo::host::savePersistentFile(unit_, file());
  const std::string bytes = readFile();
  EXPECT_EQ(bytes.size(), 2 * 4096u);
  EXPECT_EQ(bytes.substr(0, 8), std::string("KIVORTN\0", 8));
  EXPECT_EQ(entries(), 1u);  // no temporary file left behind
  unit_.globalMemPersist() = {0, 0, 0, 0};
  EXPECT_TRUE(kivo::host::restorePersistentFile(unit_, file(), warnings_));
  EXPECT_THAT(unit_.globalMemPersist(), ElementsAre(1, 2, 3, 4));
  EXPECT_EQ(warnings_.str(), "");
}

TEST_F(PersistFileTest, SavesAlternateBetweenTheSlotsAndTheNewestIsRestored) {
  kivo::host::PersistFile persist(unit_, file());
  for (unsigned char n = 1; n <= 5; ++n) {
    SCOPED_TRACE(int(n));
    saveAs(persist, {n, n, n, n});
    EXPECT_EQ(persist.sequence(), n);
    // A second writer that starts from the file continues its sequence.
    kivo::host::PersistFile reader(unit_, file());
    unit_.globalMemPersist() = {0, 0, 0, 0};
    ASSERT_TRUE(reader.restore(warnings_));
    EXPECT_THAT(unit_.globalMemPersist(), ElementsAre(n, n, n, n));
    EXPECT_EQ(reader.sequence(), n);
  }
  const std::string bytes = readFile();
  // Save 5 went to slot 0 (1, 3, 5), save 4 to slot 1.
  EXPECT_EQ(bytes[16], 5);
  EXPECT_EQ(bytes[4096 + 16], 4);
  EXPECT_EQ(entries(), 1u);
  EXPECT_EQ(warnings_.str(), "");
}

TEST_F(PersistFileTest, AWriteCutOffAtAnyByteLeavesThePreviousSnapshot) {
  kivo::host::PersistFile persist(unit_, file());
  saveAs(persist, {1, 1, 1, 1});
  saveAs(persist, {2, 2, 2, 2});
  const std::string before = readFile();
  saveAs(persist, {3, 3, 3, 3});  // overwrites slot 0
  const std::string after = readFile();
  std::size_t lastChange = 0;
  for (std::size_t i = 0; i < 4096; ++i)
    if (before[i] != after[i]) lastChange = i;
  // Past the last byte that changed, every cut is the whole write.
  for (std::size_t cut = 0; cut <= lastChange + 1; ++cut) {
    SCOPED_TRACE(cut);
    writeFile(after.substr(0, cut) + before.substr(cut));
    unit_.globalMemPersist() = {0, 0, 0, 0};
    ASSERT_TRUE(kivo::host::restorePersistentFile(unit_, file(), warnings_));
    const unsigned char expected = cut > lastChange ? 3 : 2;
    ASSERT_THAT(unit_.globalMemPersist(), ElementsAre(expected, expected, expected, expected));
  }
  EXPECT_EQ(warnings_.str(), "");
}

TEST_F(PersistFileTest, ADamagedSlotFallsBackToTheOtherAndTwoAreAnError) {
  kivo::host::PersistFile persist(unit_, file());
  saveAs(persist, {1, 1, 1, 1});
  saveAs(persist, {2, 2, 2, 2});  // slot 1, the newest
  const std::string good = readFile();
  const std::size_t slot1 = 4096;
  const auto flip = [](std::string bytes, std::size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 0x40);
    return bytes;
  };
  const struct {
    const char* name;
    std::string file;
    int restored;  // the value restored; 0: an error naming why
    const char* error;
  } cases[] = {
      {"data bit", flip(good, slot1 + 68), 1, ""},  // header 64, empty layout 4
      {"sequence", flip(good, slot1 + 16), 1, ""},
      {"checksum", flip(good, slot1 + 44), 1, ""},
      {"magic", flip(good, slot1), 1, ""},
      {"format version", flip(good, slot1 + 8), 1, ""},
      {"slot zeroed", good.substr(0, slot1) + std::string(4096, '\0'), 1, ""},
      {"older slot damaged", flip(good, 16), 2, ""},
      {"both damaged", flip(flip(good, 16), slot1 + 16), 0,
       "holds no intact snapshot (slot 0: checksum mismatch; slot 1: checksum mismatch)"},
      {"cut short", good.substr(0, 6000), 0, "holds no intact snapshot (slot 0: header inconsistent"},
      {"odd size", good + "x", 0, "holds no intact snapshot (its size 8193 is not that of two slots)"},
      {"only the magic", std::string("KIVORTN\0", 8), 0, "holds no intact snapshot"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    writeFile(row.file);
    unit_.globalMemPersist() = {9, 9, 9, 9};
    if (row.restored == 0) {
      try {
        kivo::host::restorePersistentFile(unit_, file(), warnings_);
        ADD_FAILURE() << "restored";
      } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), AllOf(HasSubstr(file()), HasSubstr(row.error)));
      }
      EXPECT_THAT(unit_.globalMemPersist(), ElementsAre(9, 9, 9, 9));
      continue;
    }
    ASSERT_TRUE(kivo::host::restorePersistentFile(unit_, file(), warnings_));
    const auto v = static_cast<unsigned char>(row.restored);
    EXPECT_THAT(unit_.globalMemPersist(), ElementsAre(v, v, v, v));
    // The next save goes to the damaged or older slot, never over the one restored.
    kivo::host::PersistFile next(unit_, file());
    ASSERT_TRUE(next.restore(warnings_));
    saveAs(next, {7, 7, 7, 7});
    std::string torn = readFile();
    torn[row.restored == 1 ? slot1 + 16 : 16] ^= 0x40;  // a kill in the next save: the slot it wrote breaks
    writeFile(torn);
    ASSERT_TRUE(kivo::host::restorePersistentFile(unit_, file(), warnings_));
    EXPECT_THAT(unit_.globalMemPersist(), ElementsAre(v, v, v, v));
  }
  EXPECT_EQ(warnings_.str(), "");
}

TEST_F(PersistFileTest, AMissingFileChangesNothing) {
  EXPECT_FALSE(kivo::host::restorePersistentFile(unit_, file(), warnings_));
  EXPECT_THAT(unit_.globalMemPersist(), ElementsAre(1, 2, 3, 4));
}

TEST_F(PersistFileTest, ThePositionalFormIsStillRead) {
  const struct {
    const char* name;
    std::string file;
    std::vector<unsigned char> restored;
    const char* warning;
  } cases[] = {
      {"same size", "\x05\x06\x07\x08", {5, 6, 7, 8}, ""},
      {"shorter", "\x09\x08", {9, 8, 3, 4}, "holds 2 bytes, the application's persistent globals 4"},
      {"longer", "\x09\x08\x07\x06\x05", {9, 8, 7, 6}, "holds 5 bytes, the application's persistent globals 4"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    unit_.globalMemPersist() = {1, 2, 3, 4};
    writeFile(row.file);
    std::ostringstream warnings;
    kivo::host::PersistFile persist(unit_, file());
    EXPECT_TRUE(persist.restore(warnings));
    EXPECT_EQ(unit_.globalMemPersist(), row.restored);
    if (*row.warning == 0)
      EXPECT_EQ(warnings.str(), "");
    else
      EXPECT_THAT(warnings.str(), HasSubstr(row.warning));
    // The next save replaces it with the slotted form.
    persist.save();
    EXPECT_EQ(readFile().size(), 2 * 4096u);
    unit_.globalMemPersist() = {0, 0, 0, 0};
    EXPECT_TRUE(kivo::host::restorePersistentFile(unit_, file(), warnings));
    EXPECT_EQ(unit_.globalMemPersist(), row.restored);
  }
}

TEST_F(PersistFileTest, ReplacingKeepsTheOldFilesPermissions) {
  writeFile("old");
  std::filesystem::permissions(file(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                           std::filesystem::perms::group_read);
  kivo::host::savePersistentFile(unit_, file());
  kivo::host::savePersistentFile(unit_, file());  // in place
  unit_.globalMemPersist() = {0, 0, 0, 0};
  EXPECT_TRUE(kivo::host::restorePersistentFile(unit_, file(), warnings_));
  EXPECT_THAT(unit_.globalMemPersist(), ElementsAre(1, 2, 3, 4));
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

TEST_F(PersistFileTest, TemporariesLeftByACutShortSaveAreRemovedAtRestoreAndNothingElse) {
  kivo::host::savePersistentFile(unit_, file());
  const std::string stale = file() + ".tmp-Ab3xY9";
  std::ofstream(stale) << "half a snapshot";
  // Names a save never makes stay.
  const std::vector<std::string> others = {file() + ".tmp-Ab3xY", file() + ".tmp-Ab3xY90", file() + ".tmp-Ab-xY9",
                                           file() + ".backup", file() + ".XYZ123",
                                           (dir_ / "other.persist.tmp-ABCDEF").string()};
  for (const auto& other : others) std::ofstream(other) << "keep";
  std::filesystem::create_directory(file() + ".tmp-Folder");

  unit_.globalMemPersist() = {0, 0, 0, 0};
  kivo::host::PersistFile persist(unit_, file());
  EXPECT_TRUE(persist.restore(warnings_));
  EXPECT_THAT(unit_.globalMemPersist(), ElementsAre(1, 2, 3, 4));
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_THAT(warnings_.str(), HasSubstr("removed " + stale));
  for (const auto& other : others) EXPECT_TRUE(std::filesystem::exists(other)) << other;
  EXPECT_TRUE(std::filesystem::is_directory(file() + ".tmp-Folder"));
  EXPECT_TRUE(persist.removeTemporaries().empty());
}

TEST_F(PersistFileTest, TheTemporaryFileOfAReplacingSaveIsClosedOnExec) {
  // A large memory keeps the temporary file open long enough to be seen
  // among this process's descriptors while saves replace the file.
  unit_.globalMemPersist().assign(std::size_t{8} << 20, 7);
  kivo::host::PersistFile persist(unit_, file());
  std::atomic<bool> done{false};
  std::atomic<int> seen{0};
  std::atomic<int> inherited{0};
  std::thread watcher([&] {
    while (!done.load()) {
      std::error_code ec;
      for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code link;
        const auto target = std::filesystem::read_symlink(it->path(), link).string();
        if (link || target.find("app.persist.tmp-") == std::string::npos) continue;
        std::ifstream info("/proc/self/fdinfo/" + it->path().filename().string());
        for (std::string line; std::getline(info, line);) {
          if (!line.starts_with("flags:")) continue;
          const unsigned long flags = std::stoul(line.substr(6), nullptr, 8);
          ++seen;
          if ((flags & O_CLOEXEC) == 0) ++inherited;
        }
      }
    }
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (seen.load() < 3 && std::chrono::steady_clock::now() < until) {
    std::filesystem::remove(file());  // the next save replaces the file as a whole
    persist.save();
  }
  done = true;
  watcher.join();
  ASSERT_GE(seen.load(), 1) << "no temporary file was seen open";
  EXPECT_EQ(inherited.load(), 0);
}

TEST_F(PersistFileTest, AnUnreadableFileIsAnError) {
  std::filesystem::create_directory(file());  // exists, but cannot be read as a file
  EXPECT_THROW(kivo::host::restorePersistentFile(unit_, file(), warnings_), std::runtime_error);
  EXPECT_THAT(unit_.globalMemPersist(), ElementsAre(1, 2, 3, 4));
}

// ---- restore by path --------------------------------------------------------

using Unit = std::unique_ptr<kivo::vm::Unit, void (*)(kivo::vm::Unit*)>;

/// A unit with the retained declarations and memory, loaded as a host does.
Unit loadUnit(std::vector<kivo::imagegen::DeclSpec> retained, std::vector<kivo::imagegen::DeclSpec> types,
              std::size_t memorySize) {
  kivo::imagegen::UnitSpec described;
  described.name = "App";
  described.types = std::move(types);
  for (auto& decl : retained) decl.offset = persistentAddress(decl.offset);
  described.persistentGlobals = std::move(retained);
  described.globalMemPersist.assign(memorySize, 0xEE);  // the initial values
  std::istringstream image(kivo::imagegen::writeImage(described));
  return Unit(kivo::vm::VirtualMachine::load(image, {}, true, false), &kivo::vm::VirtualMachine::unload);
}

kivo::imagegen::DeclSpec retained(std::string name, DataType type, std::uint32_t size, std::uint32_t offset) {
  return kivo::imagegen::scalar(std::move(name), type, size, offset, Access::GlobalPersistent);
}

template <class T>
T valueAt(const kivo::vm::Unit& unit, std::size_t offset) {
  T value{};
  std::memcpy(&value, unit.globalMemPersist().data() + offset, sizeof value);
  return value;
}

template <class T>
void setAt(kivo::vm::Unit& unit, std::size_t offset, T value) {
  std::memcpy(unit.globalMemPersist().data() + offset, &value, sizeof value);
}

TEST_F(PersistFileTest, TheLayoutNamesEveryRetainedVariableDownToItsMembers) {
  using kivo::imagegen::array;
  using kivo::imagegen::scalar;
  using kivo::imagegen::structure;
  auto unit = loadUnit({retained("count", DataType::UDINT, 4, 0),
                        kivo::imagegen::udt("motor", "Motor", 8, 8, Access::GlobalPersistent),
                        array("log", scalar("", DataType::INT, 2, 0), {{0, 3}}, 8, 16, Access::GlobalPersistent),
                        retained("outside", DataType::LINT, 8, 20)},
                       {structure("Motor", 8, 0,
                                  {scalar("speed", DataType::REAL, 4, 0), scalar("on", DataType::BOOL, 1, 4)})},
                       28);
  // The loader refuses a variable past its memory's end; the layout leaves
  // out one that is anyway.
  unit->globalMemPersist().resize(24);
  EXPECT_THAT(kivo::host::retainedLayout(*unit),
              ElementsAre(kivo::host::RetainedVariable{".count", "UDINT:4", 0, 4},
                          kivo::host::RetainedVariable{".log", "ARRAY[0..3] OF INT:2:8", 16, 8},
                          kivo::host::RetainedVariable{".motor.speed", "REAL:4", 8, 4},
                          kivo::host::RetainedVariable{".motor.on", "BOOL:1", 12, 1}));
}

TEST_F(PersistFileTest, AChangedApplicationKeepsItsRetainedValuesByName) {
  using kivo::imagegen::array;
  using kivo::imagegen::scalar;
  using kivo::imagegen::structure;
  const auto motor = [](std::vector<kivo::imagegen::DeclSpec> members, std::uint32_t size) {
    return structure("Motor", size, 0, std::move(members));
  };
  auto before = loadUnit(
      {retained("count", DataType::UDINT, 4, 0), retained("gone", DataType::DINT, 4, 4),
       retained("level", DataType::DINT, 4, 8), kivo::imagegen::udt("motor", "Motor", 8, 16, Access::GlobalPersistent),
       array("log", scalar("", DataType::INT, 2, 0), {{0, 3}}, 8, 24, Access::GlobalPersistent)},
      {motor({scalar("speed", DataType::REAL, 4, 0), scalar("on", DataType::BOOL, 1, 4)}, 8)}, 32);
  setAt<std::uint32_t>(*before, 0, 41);
  setAt<std::int32_t>(*before, 4, -5);
  setAt<std::int32_t>(*before, 8, 1000);
  setAt<float>(*before, 16, 2.5f);
  setAt<bool>(*before, 20, true);
  for (int i = 0; i < 4; ++i) setAt<std::int16_t>(*before, 24 + 2 * i, static_cast<std::int16_t>(i + 1));
  kivo::host::savePersistentFile(*before, file());

  // count moved to the end, gone dropped, level retyped to LINT, motor
  // gained a member before its others, log grew, fresh is new.
  auto after = loadUnit(
      {retained("fresh", DataType::DINT, 4, 0), retained("level", DataType::LINT, 8, 8),
       kivo::imagegen::udt("motor", "Motor", 12, 16, Access::GlobalPersistent),
       array("log", scalar("", DataType::INT, 2, 0), {{0, 4}}, 10, 28, Access::GlobalPersistent),
       retained("count", DataType::UDINT, 4, 40)},
      {motor({scalar("mode", DataType::INT, 2, 0), scalar("speed", DataType::REAL, 4, 4),
              scalar("on", DataType::BOOL, 1, 8)},
             12)},
      44);
  ASSERT_TRUE(kivo::host::restorePersistentFile(*after, file(), warnings_));
  EXPECT_EQ(valueAt<std::uint32_t>(*after, 40), 41u);
  EXPECT_EQ(valueAt<float>(*after, 20), 2.5f);
  EXPECT_EQ(valueAt<bool>(*after, 24), true);
  // New and retyped variables keep their initial values.
  EXPECT_EQ(valueAt<std::uint32_t>(*after, 0), 0xEEEEEEEEu);
  EXPECT_EQ(valueAt<std::uint64_t>(*after, 8), 0xEEEEEEEEEEEEEEEEull);
  EXPECT_EQ(valueAt<std::uint16_t>(*after, 16), 0xEEEEu);
  EXPECT_EQ(valueAt<std::uint16_t>(*after, 28), 0xEEEEu);
  const std::string text = warnings_.str();
  EXPECT_THAT(text, HasSubstr("restored by name: 3 kept, 2 new, 2 retyped, 1 dropped"));
  EXPECT_THAT(text, HasSubstr("retained variable .gone (DINT:4) is no longer declared; its value is dropped"));
  EXPECT_THAT(text, HasSubstr("retained variable .level changed its type from DINT:4 to LINT:8"));
  EXPECT_THAT(text, HasSubstr("retained variable .log changed its type from ARRAY[0..3] OF INT:2:8 to "
                              "ARRAY[0..4] OF INT:2:10"));
  EXPECT_THAT(text, Not(HasSubstr(".count")));
  EXPECT_THAT(text, Not(HasSubstr(".fresh")));

  // Saved again, the file has the new layout and restores without a word.
  kivo::host::savePersistentFile(*after, file());
  std::ostringstream again;
  setAt<std::uint32_t>(*after, 40, 0);
  ASSERT_TRUE(kivo::host::restorePersistentFile(*after, file(), again));
  EXPECT_EQ(valueAt<std::uint32_t>(*after, 40), 41u);
  EXPECT_EQ(again.str(), "");
}

}  // namespace
