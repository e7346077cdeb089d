/*
 * Checks how the data directory is chosen, how it is created on disk, and what a full disk does to
 * the default configuration. The choice is tested as a plain function of its inputs, with the
 * variables and the account lookup passed in, so those tests leave the real environment alone. The
 * disk tests share a fixture that gives each of them a temporary directory to work under.
 */
#include "tarnwick/data_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "fsio/testing.h"
#include "tarnwick/config/template.h"
#include "tarnwick/prep_config.h"
#include "testkit/files.h"

namespace tarnwick {
namespace {

// In the inputs nullopt means unset, which is not the same as an empty string; in `want` it means
// that no data directory can be derived.
struct Case {
  std::optional<std::string_view> home;
  std::optional<std::string_view> xdg_data_home;
  std::optional<std::string> account_home;
  std::optional<std::filesystem::path> want;
};

TEST(DataDir, FollowsHomeAndXdgDataHome) {
  // An empty account home counts as no home, like a missing one. The last three rows have no home
  // from either source, so the absolute /srv/data in two of them does not help.
  const Case cases[] = {
      {"/home/op", std::nullopt, "/root", "/home/op/.local/share/tarnwick"},
      {"/home/op/", std::nullopt, std::nullopt, "/home/op/.local/share/tarnwick"},
      {"/home/op", "/srv/data", std::nullopt, "/srv/data/tarnwick"},
      {"/home/op", "/srv/data/", std::nullopt, "/srv/data/tarnwick"},
      {"/home/op", "srv/data", std::nullopt, "/home/op/.local/share/tarnwick"},
      {"/home/op", "", std::nullopt, "/home/op/.local/share/tarnwick"},
      {"relative", std::nullopt, std::nullopt, "relative/.local/share/tarnwick"},
      {"", std::nullopt, "/var/lib/op", "/var/lib/op/.local/share/tarnwick"},
      {std::nullopt, "/srv/data", "/var/lib/op", "/srv/data/tarnwick"},
      {std::nullopt, std::nullopt, "", std::nullopt},
      {std::nullopt, "/srv/data", std::nullopt, std::nullopt},
      {"", "/srv/data", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // The rows share one assertion, so the trace tells which inputs a failure belongs to.
    SCOPED_TRACE(::testing::PrintToString(c.home) + " " +
                 ::testing::PrintToString(c.xdg_data_home));
    EXPECT_EQ(data_dir_from(c.home, c.xdg_data_home, [&] { return c.account_home; }), c.want);
  }
}

TEST(DataDir, AccountIsConsultedOnlyWithoutHome) {
  // The path alone could not show whether the lookup ran, since HOME wins either way; hence the
  // calls are counted.
  int lookups = 0;
  const auto account = [&]() -> std::optional<std::string> {
    ++lookups;
    return "/var/lib/op";
  };
  EXPECT_TRUE(data_dir_from("/home/op", std::nullopt, account));
  EXPECT_EQ(lookups, 0);
}

class DataDirOnDisk : public ::testing::Test {
 protected:
  testkit::TempDir temp_{"data_dir_test"};
  // Must stay below temp_: members are initialised in declaration order, and this one reads it.
  const std::filesystem::path root_ = temp_.path();
};

TEST_F(DataDirOnDisk, CreatesTheDataDirPrivateAndItsParents) {
  // The umask belongs to the whole process and decides the modes checked below, so it is fixed for
  // the test and put back at the end. With 022 the parents' 0777 becomes 0755, while 0700 loses
  // nothing.
  const mode_t old_mask = ::umask(022);
  const auto dir = root_ / "a/b/tarnwick";
  // An error_code converts to true when it holds an error, so false here means success.
  EXPECT_FALSE(create_data_dir(dir));
  EXPECT_EQ(testkit::mode_of(dir), 0700u);
  EXPECT_EQ(testkit::mode_of(root_ / "a/b"), 0755u);
  // An existing folder is no error and keeps its permissions.
  ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
  EXPECT_FALSE(create_data_dir(dir));
  EXPECT_EQ(testkit::mode_of(dir), 0750u);
  ::umask(old_mask);
}

TEST_F(DataDirOnDisk, AFileInTheWayIsAnError) {
  const auto file = root_ / "file";
  testkit::write_file(file, "x");
  // The file as the target itself gives EEXIST, and the file as a parent gives ENOTDIR. Equality
  // of error codes covers the category as well as the number.
  EXPECT_EQ(create_data_dir(file), std::error_code(EEXIST, std::system_category()));
  EXPECT_EQ(create_data_dir(file / "tarnwick"), std::error_code(ENOTDIR, std::system_category()));
}

// The default configuration is written whole or not at all: a full disk at any step of the write
// leaves neither a cut file (which the next start would take for the operator's, and refuse) nor
// a temporary one, and says what to change; once there is room, the next start writes it.
TEST_F(DataDirOnDisk, AFullDiskLeavesNoDefaultConfigurationAndSaysWhatToChange) {
  using Op = fsio::testing::FaultyFileSystem::Op;
  // Not created here: is_empty below throws for a missing folder, so the failing load_config call
  // must already have made it.
  const auto dir = root_ / "tarnwick";
  const auto file = dir / CONFIG_FILE_NAME;
  const std::string separator = "===========================================\n";
  const std::string full = separator + "Configuration file does not exist.\n" +
                           "Creating default at the following location:\n  \"" + file.string() +
                           "\"\nError writing default config file:\n  \"" + file.string() +
                           "\"\nError:\n  'No space left on device (os error 28)'\n" +
                           "Please free space on the file system that holds the data directory, "
                           "or set XDG_DATA_HOME to a directory on another file system\n" +
                           separator;
  auto faulty = std::make_shared<fsio::testing::FaultyFileSystem>();
  faulty->error = ENOSPC;
  // The rounds share one directory, so each starts from what the one before left. The expected
  // text is the same whichever step fails.
  for (const Op op : {Op::Create, Op::Write, Op::Sync, Op::Rename}) {
    SCOPED_TRACE(static_cast<int>(op));
    // `op` is captured by copy because the predicate stays stored in `faulty` after the iteration
    // that set it.
    faulty->fail = [op](Op o, const std::filesystem::path&) { return o == op; };
    std::ostringstream err;
    EXPECT_FALSE(load_config(err, std::nullopt, dir, *faulty));
    EXPECT_EQ(err.str(), full);
    EXPECT_TRUE(std::filesystem::is_empty(dir));
  }
  // The same call on the same directory, now without the injected failure, shows that the failed
  // attempts left nothing that blocks a later start.
  std::ostringstream err;
  EXPECT_TRUE(load_config(err, std::nullopt, dir));
  EXPECT_TRUE(err.str().ends_with("Created!\n" + separator)) << err.str();
  EXPECT_EQ(testkit::read_all(file), config::CONFIG_TEMPLATE);
  EXPECT_EQ(testkit::mode_of(file), 0600u);
}

}  // namespace
}  // namespace tarnwick
