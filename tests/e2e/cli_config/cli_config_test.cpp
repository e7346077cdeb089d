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
  DefaultConfig() { default_ports_ = true; }
};

TEST_F(DefaultConfig, FirstStartWritesTheTemplateAndLaterStartsReadIt) {
  Outcome first = run_until_started({});
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(first.err, created_block(default_file()));
  EXPECT_EQ(read_all(default_file()), tarnwick::config::CONFIG_TEMPLATE);
  EXPECT_EQ(mode_of(data_dir()), 0700u);
  EXPECT_EQ(mode_of(default_file()), 0600u);

  // A headless start reads the file it finds and says nothing about it; it runs until stopped.
  const pid_t second =
      start({"--headless"}, {{"TARNWICK_LOG", "tarnwick::connections::usb=trace"}});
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
  EXPECT_TRUE(fs::is_empty(home_));
}

TEST_F(Operator, GivenConfigFileIsReadAndNoDefaultFileIsWritten) {
  const fs::path file = root_ / "given.toml";
  write_file(file, free_ports_config());
  Outcome r = run_until_started({"--config-path=" + file.string()});
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(default_file()));
}

TEST_F(Operator, FolderInPlaceOfTheDefaultFileExits255) {
  fs::create_directories(default_file());
  Outcome r = run({});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, SEPARATOR + "Configuration file does not exist.\n" +
                       "Creating default at the following location:\n  \"" +
                       default_file().string() + "\"\n" +
                       "Error creating default config file:\n  \"" + default_file().string() +
                       "\"\nError:\n  'File exists (os error 17)'\n" +
                       "Please remove the existing file, check permissions, or provide "
                       "'--config-path' to override the default\n" +
                       SEPARATOR);
}

TEST_F(Operator, InvalidUtf8IsRefused) {
  const fs::path given = root_ / "latin1.toml";
  write_file(given, "[apis]\n# caf\xe9\n");
  Outcome r = run({"--config-path", given.string()});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Error opening specified config file:\n  \"" + given.string() +
                       "\"\nError:\n  'the file is not valid UTF-8 (at byte 12)'\n"
                       "Please check the path, or omit '--config-path' to use the default\n");

  // The default file can't be read either, and is not replaced.
  write_file(default_file(), "[apis]\n# caf\xe9\n");
  r = run({});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(r.err.starts_with(SEPARATOR + "Configuration file does not exist.\n")) << r.err;
  EXPECT_NE(r.err.find("Error creating default config file:\n"), std::string::npos) << r.err;
  EXPECT_TRUE(
      r.err.ends_with("'File exists (os error 17)'\nPlease remove the existing file, "
                      "check permissions, or provide '--config-path' to override the "
                      "default\n" +
                      SEPARATOR))
      << r.err;
  EXPECT_EQ(read_all(default_file()), "[apis]\n# caf\xe9\n");
}

TEST_F(Operator, ValidationMessagesComeOutExactly) {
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
  Outcome relative = run_until_started({}, {{"XDG_DATA_HOME", "relative/data"}});
  EXPECT_EQ(relative.err, created_block(default_file()));

  const fs::path xdg = root_ / "xdg";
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
