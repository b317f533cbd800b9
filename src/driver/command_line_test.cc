#include "driver/command_line.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "support/test_support.h"

namespace {

using Action = CommandLine::Action;
using Directories = std::vector<std::string>;

}  // namespace

TEST(ParseCommandLine, OptionsAsGetoptReadsThem) {
  struct Case {
    std::vector<std::string_view> arguments;
    Action wantAction;
    Directories wantDirectories;
    bool wantQuiet;
  } cases[] = {
      {{}, Action::run, {}, false},
      {{"-h"}, Action::help, {}, false},
      {{"--help"}, Action::help, {}, false},
      {{"--version"}, Action::version, {}, false},
      // Help wins, in either order, and over a run's options.
      {{"--version", "-h"}, Action::help, {}, false},
      {{"--help", "--version"}, Action::help, {}, false},
      {{"-q", "-C", "repo", "--help"}, Action::help, {"repo"}, true},
      {{"-q"}, Action::run, {}, true},
      {{"--quiet"}, Action::run, {}, true},
      {{"-C", "/srv/repo"}, Action::run, {"/srv/repo"}, false},
      {{"-C/srv/repo"}, Action::run, {"/srv/repo"}, false},
      {{"--directory", "/srv/repo"}, Action::run, {"/srv/repo"}, false},
      {{"--directory=/srv/repo"}, Action::run, {"/srv/repo"}, false},
      // A directory may look like an option or hold "=".
      {{"-C", "-q"}, Action::run, {"-q"}, false},
      {{"--directory=a=b"}, Action::run, {"a=b"}, false},
      {{"--directory", "--"}, Action::run, {"--"}, false},
      // Grouped short options; -C takes the rest of the group.
      {{"-qC", "repo"}, Action::run, {"repo"}, true},
      {{"-qCrepo"}, Action::run, {"repo"}, true},
      {{"-Cqh"}, Action::run, {"qh"}, false},
      {{"-hq"}, Action::help, {}, true},
      // Each -C is entered from the one before.
      {{"-C", "a", "--directory", "b"}, Action::run, {"a", "b"}, false},
      {{"-q", "--"}, Action::run, {}, true},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (std::string_view argument : c.arguments) trace += " [" + std::string(argument) + "]";
    SCOPED_TRACE(trace);
    auto parsed = parseCommandLine(c.arguments);
    ASSERT_OK(parsed);
    EXPECT_EQ(parsed->action, c.wantAction);
    EXPECT_EQ(parsed->directories, c.wantDirectories);
    EXPECT_EQ(parsed->quiet, c.wantQuiet);
  }
}

TEST(ParseCommandLine, RefusesWhatItDoesNotKnow) {
  struct Case {
    std::vector<std::string_view> arguments;
    std::string wantMessage;
  } cases[] = {
      {{"--foo"}, "unknown option '--foo'"},
      {{"--foo=bar"}, "unknown option '--foo'"},
      // No abbreviations: a prefix of a long option may name another one day.
      {{"--dir", "x"}, "unknown option '--dir'"},
      {{"--h"}, "unknown option '--h'"},
      {{"-x"}, "unknown option '-x'"},
      {{"-qx"}, "unknown option '-x'"},
      {{"-V"}, "unknown option '-V'"},
      {{"--help=yes"}, "option '--help' takes no value"},
      {{"--quiet="}, "option '--quiet' takes no value"},
      {{"-C"}, "option '-C' needs a directory"},
      {{"-q", "--directory"}, "option '--directory' needs a directory"},
      {{"--directory="}, "option '--directory' needs a directory"},
      {{"-C", ""}, "option '-C' needs a directory"},
      {{"repo"}, "unexpected argument 'repo'"},
      {{"-"}, "unexpected argument '-'"},
      {{""}, "unexpected argument ''"},
      // After "--" nothing is an option, and no operand is taken.
      {{"--", "-q"}, "unexpected argument '-q'"},
      {{"-q", "--", "repo"}, "unexpected argument 'repo'"},
      // A refusal wins over help: the command line is wrong either way.
      {{"--help", "--foo"}, "unknown option '--foo'"},
      // What is quoted stays one line and harmless on a terminal.
      {{"--fo\no"}, "unknown option '--fo\\no'"},
      {{"\x1b[2J"}, "unexpected argument '\\x1B[2J'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wantMessage);
    auto parsed = parseCommandLine(c.arguments);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message, c.wantMessage);
  }
  EXPECT_EQ(commandLineRefusal(Error{"unknown option '--foo'"}),
            "mkaptrepo: unknown option '--foo'; see mkaptrepo --help\n");
}

TEST(CommandLineTexts, UsageNamesEveryOptionAndVariableAndVersionIsTheChangelogs) {
  const std::string usage = usageText();
  for (const char* word : {"-C, --directory DIR", "-q, --quiet", "-h, --help", "--version", "mkaptrepo.conf",
                           "MKAPTREPO_SIGNING_KEY", "MKAPTREPO_CACHE", "MKAPTREPO_BY_HASH_RETENTION",
                           "MKAPTREPO_ALLOW_EMPTY", "MKAPTREPO_DPKG_DEB_TIMEOUT", "MKAPTREPO_BZIP2_TIMEOUT",
                           "MKAPTREPO_GPG_TIMEOUT", "MKAPTREPO_LOCK_WAIT", "GNUPGHOME", "See mkaptrepo(1)."}) {
    EXPECT_NE(usage.find(word), std::string::npos) << word;
  }
  // Short enough to read without scrolling.
  EXPECT_LE(std::count(usage.begin(), usage.end(), '\n'), 30);

  // The version the package is built as: the first line of debian/changelog.
  std::ifstream changelog(MKAPTREPO_SOURCE_DIR "/debian/changelog");
  std::string firstLine;
  ASSERT_TRUE(std::getline(changelog, firstLine));
  std::smatch version;
  ASSERT_TRUE(std::regex_search(firstLine, version, std::regex("^mkaptrepo \\(([^)-]+)(-[^)]*)?\\)")))
      << firstLine;
  EXPECT_EQ(versionText(), "mkaptrepo " + version[1].str() + "\n");
}
