/*
 * Runs the service as an operator would and checks how it finds, creates, reads or refuses its
 * configuration. Each test prepares files, arguments or environment, runs the service through the
 * e2e::Operator base, and compares the exit status, the printed text and what is left on disk.
 * Refused configurations end with status 255 and usage errors with 2. Messages are mostly compared
 * whole, so an extra line on stderr fails a test as much as a changed word.
 */
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "operator.h"
#include "tarnwick/config/template.h"

namespace cli_config_test {
namespace {

namespace fs = std::filesystem;
using e2e::Outcome;
using testkit::mode_of;
using testkit::read_all;
using testkit::write_file;

const std::string SEPARATOR = "===========================================\n";

class Operator : public e2e::Operator {
 protected:
  // What the first start prints while it writes the template to `file`.
  static std::string created_block(const fs::path& file) {
    // Tests compare this with the whole of stderr, so it also shows that a first start prints
    // nothing else there. The path is indented by two spaces and quoted.
    return SEPARATOR + "Configuration file does not exist.\n" +
           "Creating default at the following location:\n" + "  \"" + file.string() + "\"\n" +
           "Created!\n" + SEPARATOR;
  }

  static std::string load_error_block(const fs::path& file, const std::string& message) {
    return "Error loading config file:\n  \"" + file.string() + "\"\n" +
           "Error loading configuration file:\n  " + message + "\n" +
           "Please check the syntax of the file.\n";
  }
};

// Runs on the built-in configuration, whose listeners take the default ports.
class DefaultConfig : public Operator {
 protected:
  // Set in the constructor, so it holds before the test body starts the service. Tests elsewhere
  // in this file write free_ports_config() for a service that is to come up; these cannot, as the
  // built-in configuration is what they test.
  DefaultConfig() { default_ports_ = true; }
};

TEST_F(DefaultConfig, FirstStartWritesTheTemplateAndLaterStartsReadIt) {
  Outcome first = run_until_started({});
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(first.err, created_block(default_file()));
  EXPECT_EQ(read_all(default_file()), tarnwick::config::CONFIG_TEMPLATE);
  // The folder and the file are open to their owner alone, whatever the umask of the run would
  // have allowed.
  EXPECT_EQ(mode_of(data_dir()), 0700u);
  EXPECT_EQ(mode_of(default_file()), 0600u);

  // A headless start reads the file it finds and says nothing about it; it runs until stopped.
  const pid_t second =
      start({"--headless"}, {{"TARNWICK_LOG", "tarnwick::connections::usb=trace"}});
  // Waits before stop(), so that the empty stderr below belongs to a start that got as far as
  // looking for devices.
  EXPECT_TRUE(wait_for_output(second, "Searching for new devices..."));
  EXPECT_EQ(stop(second).err, "");  // the file exists now: nothing to say about it
}

TEST_F(Operator, MissingConfigPathFileExits255AndCreatesNothing) {
  const fs::path missing = root_ / "missing.toml";
  Outcome r = run({"--config-path", missing.string()});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Error opening specified config file:\n  \"" + missing.string() +
                       "\"\nError:\n  'No such file or directory (os error 2)'\n"
                       "Please check the path, or omit '--config-path' to use the default\n");
  EXPECT_FALSE(fs::exists(missing));
  // A path that was given but is missing does not fall back to the default: no data directory
  // appears either.
  EXPECT_TRUE(fs::is_empty(home_));
}

TEST_F(Operator, GivenConfigFileIsReadAndNoDefaultFileIsWritten) {
  const fs::path file = root_ / "given.toml";
  write_file(file, free_ports_config());
  Outcome r = run_until_started({"--config-path=" + file.string()});
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(default_file()));
}

TEST_F(Operator, InvalidUtf8IsRefused) {
  const fs::path given = root_ / "latin1.toml";
  // The offset in the message counts from 0: "[apis]" and its newline fill bytes 0 to 6, "# caf"
  // fills 7 to 11, so the stray byte 0xE9 is at 12.
  write_file(given, "[apis]\n# caf\xe9\n");
  Outcome r = run({"--config-path", given.string()});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Error opening specified config file:\n  \"" + given.string() +
                       "\"\nError:\n  'the file is not valid UTF-8 (at byte 12)'\n"
                       "Please check the path, or omit '--config-path' to use the default\n");
}

// A default file that is there but cannot be read is the operator's: the run says why, as for a
// file given with --config-path, and leaves it as it is. It is not missing, nor to be removed.
TEST_F(Operator, AnUnreadableDefaultFileIsReportedWithItsCauseAndKept) {
  const std::string latin1 = "[apis]\n# caf\xe9\n";
  const struct {
    const char* what;
    // Serves twice: as the text expected in the message, and by its first letters ("Is", "Perm")
    // as the choice of set-up below. A reworded cause must keep those tests matching.
    std::string cause;
  } cases[] = {
      {"not UTF-8", "the file is not valid UTF-8 (at byte 12)"},
      {"a folder in its place", "Is a directory (os error 21)"},
      {"not readable by the service's user", "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home_);
    fs::create_directories(data_dir());
    const bool folder = c.cause.starts_with("Is");
    if (folder) {
      fs::create_directory(default_file());
    } else {
      // The unreadable file gets a valid configuration, so its permissions are the only reason
      // left to refuse it.
      write_file(default_file(), c.cause.starts_with("Perm") ? free_ports_config() : latin1);
    }
    const std::string before = folder ? "" : read_all(default_file());
    // Drops a wrapper set by an earlier case, so that it does not carry over into this one.
    wrapper_.clear();
    if (c.cause.starts_with("Perm")) {
      fs::permissions(default_file(), fs::perms::none);
      // Permission bits do not stop root: the service then runs as nobody, who may reach the file.
      if (::geteuid() == 0) {
        // Reaching the file takes the search bit on every folder above it, so the walk goes from
        // the data directory up to and including root_. It ends only if data_dir() lies below
        // root_.
        for (fs::path p = data_dir(); p != root_.parent_path(); p = p.parent_path()) {
          fs::permissions(p, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        }
        wrapper_ = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
      }
    }
    const Outcome r = run({});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Error opening default config file:\n  \"" + default_file().string() +
                         "\"\nError:\n  '" + c.cause +
                         "'\nPlease check that the file is UTF-8 text this user may read, or "
                         "provide '--config-path' to override the default\n");
    EXPECT_EQ(folder ? "" : read_all(default_file()), before);
    EXPECT_EQ(fs::is_directory(default_file()), folder);
    // The configuration is the sole entry: no database, copy or temporary file was put beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(data_dir()), fs::directory_iterator()), 1);
  }
  wrapper_.clear();
}

// A default file that is a symbolic link whose target is not there yet (a mount not up) is the
// operator's too: reported with its cause, the link kept, nothing written; once its target is
// there, the run reads it through the link.
TEST_F(Operator, ADefaultFileThatIsALinkToNothingIsReportedAndKept) {
  const fs::path target = root_ / "mount/tarnwick.toml";
  fs::create_directories(data_dir());
  fs::create_symlink(target, default_file());
  const Outcome r = run({});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Error opening default config file:\n  \"" + default_file().string() +
                       "\"\nError:\n  'the file is a symbolic link to \"" + target.string() +
                       "\", which is not there: No such file or directory (os error 2)'\n"
                       "Please check that the file is UTF-8 text this user may read, or provide "
                       "'--config-path' to override the default\n");
  // is_symlink looks at the link itself; exists() would follow it and answer false while the
  // target is missing.
  EXPECT_TRUE(fs::is_symlink(default_file()));
  EXPECT_EQ(fs::read_symlink(default_file()), target);
  EXPECT_FALSE(fs::exists(target.parent_path()));
  EXPECT_EQ(std::distance(fs::directory_iterator(data_dir()), fs::directory_iterator()), 1);

  fs::create_directories(target.parent_path());
  const std::string config = free_ports_config();
  write_file(target, config);
  EXPECT_EQ(run_until_started({}).err, "");
  EXPECT_TRUE(fs::is_symlink(default_file()));
  EXPECT_EQ(read_all(target), config);
}

TEST_F(Operator, ValidationMessagesComeOutExactly) {
  // Zero and too large are the two ends of a storage limit. The refused 17592186044416 is 2^44;
  // times 2^20 bytes that is 2^64, one more than 64 bits can hold. In the last case the first
  // serial passes and the message quotes the second, whose "x" is no hex digit.
  const std::pair<const char*, const char*> cases[] = {
      {"[apis]\n[storage]\nlogs.fifo-megabytes = 0\n", "Cannot set 'logs' limit to zero"},
      {"[apis]\n[storage]\ntopics-in.fifo-megabytes = 0\n", "Cannot set 'topics_in' limit to zero"},
      {"[apis]\n[storage]\ndevices.fifo-megabytes = 17592186044416\n",
       "Cannot set 'devices' limit above 17592186044415 megabytes"},
      {"[apis.sdk]\nsecurity = \"insecure\"\nlistener.global.socket_addr = \"0.0.0.0:51837\"\n",
       "Invalid SDK setting. Refusing to serve globally with 'insecure' setting"},
      {"[apis.http]\nsecurity = \"insecure\"\nlistener.global.socket_addr = \"[::]:4444\"\n",
       "Invalid Http setting. Refusing to serve globally with 'insecure' setting"},
      {"[apis]\n[experimental]\nallowed-bridges.specific = [\"27927AE08C5C829B\", \"0x1\"]\n",
       "Incorrect Bridge Serial: '0x1', should be 64-bit hex value"},
  };
  for (const auto& [toml, message] : cases) {
    SCOPED_TRACE(toml);
    write_file(default_file(), toml);
    Outcome r = run({});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, load_error_block(default_file(), message));
  }
}

TEST_F(Operator, MappingErrorsNameTheFileAndTheKey) {
  const fs::path given = root_ / "bad.toml";
  // A string stands where a table is expected, on the second line. The parser's own wording is
  // left open; only the frame, the line number and the full key are checked.
  write_file(given, "[apis.sdk]\nlistener = \"local-only\"\n");
  Outcome r = run({"--config-path", given.string()});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(r.err.starts_with("Error loading config file:\n  \"" + given.string() +
                                "\"\nError loading configuration file:\n  "))
      << r.err;
  EXPECT_NE(r.err.find("line 2"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("apis.sdk.listener"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("\nPlease check the syntax of the file.\n")) << r.err;
}

TEST_F(Operator, UsageErrorsExit2AndLeaveTheDataDirectoryUntouched) {
  const std::pair<std::vector<std::string>, std::map<std::string, std::string>> cases[] = {
      {{"--simulator-devices", "256"}, {}},
      {{"--interface-testers", "x"}, {}},
      {{"--headless=false"}, {}},
      {{"--headless", "--headless"}, {}},
      {{"--bogus"}, {}},
      {{}, {{"SIM_DEVICES", "256"}}},
      // An empty value after '=' is no value, not the next argument.
      {{"--config-path=", "--headless"}, {}},
      {{"--simulator-devices=", "--headless"}, {}},
  };
  // The value 256 is refused from the flag and from SIM_DEVICES alike. home_ is shared by all
  // cases, so a file left by any of them fails the check at the end.
  for (const auto& [args, env] : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    Outcome r = run(args, env);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Run with --help for more information."), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(home_));
  }
}

TEST_F(Operator, HelpAndVersion) {
  Outcome help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("A tool for making it easy to talk to devices"), std::string::npos);
  EXPECT_EQ(help.err, "");
  Outcome version = run({"-V"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "tarnwick 0.17.0\n");
  EXPECT_TRUE(fs::is_empty(home_));
}

TEST_F(DefaultConfig, XdgDataHomeChoosesTheDataDirectoryWhenAbsolute) {
  // A relative path is ignored, and the template goes to the usual default file.
  Outcome relative = run_until_started({}, {{"XDG_DATA_HOME", "relative/data"}});
  EXPECT_EQ(relative.err, created_block(default_file()));

  const fs::path xdg = root_ / "xdg";
  // The third argument names the data directory this run should use. Each run here gets a folder
  // of its own, so each is a first start and prints the block.
  Outcome absolute = run_until_started({}, {{"XDG_DATA_HOME", xdg.string()}}, xdg / "tarnwick");
  EXPECT_EQ(absolute.err, created_block(xdg / "tarnwick/tarnwick-config.toml"));
  EXPECT_EQ(mode_of(xdg / "tarnwick"), 0700u);

  const fs::path slashed = root_ / "slashed";
  Outcome trailing =
      run_until_started({}, {{"XDG_DATA_HOME", slashed.string() + "/"}}, slashed / "tarnwick");
  EXPECT_EQ(trailing.err, created_block(slashed / "tarnwick/tarnwick-config.toml"));
  EXPECT_TRUE(fs::exists(slashed / "tarnwick/tarnwick-config.toml"));
}

}  // namespace
}  // namespace cli_config_test
