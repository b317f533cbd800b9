/*
 * Turns the arguments into a CommandLine and supplies the texts for help, version and refusals.
 * parseCommandLine reads from left to right and returns at the first argument it cannot accept;
 * help and version are only noted on the way and settled after the last argument, so a mistake
 * behind --help still refuses the command line. Nothing here prints or touches the file system:
 * the caller gets strings or an Error.
 */
#include "driver/command_line.h"

#include "base/text.h"

#ifndef MKAPTREPO_VERSION
#error "MKAPTREPO_VERSION comes from the project version in CMakeLists.txt"
#endif

namespace {

// The parser's messages pass user text through here, so that a newline in an argument shows as a
// backslash and n and the refusal stays on one line.
std::string quoted(std::string_view argument) { return "'" + escapeControlCharacters(argument) + "'"; }

}  // namespace

Result<CommandLine> parseCommandLine(std::span<const std::string_view> arguments) {
  CommandLine commandLine;
  bool help = false;
  bool version = false;
  bool optionsEnded = false;
  for (size_t at = 0; at < arguments.size(); ++at) {
    const std::string_view argument = arguments[at];
    // The directory of -C or --directory: the rest of the argument, or the next one.
    const auto takeDirectory = [&](std::string_view option, std::string_view attached,
                                   bool hasAttached) -> Result<void> {
      std::string_view directory = attached;
      // hasAttached tells "--directory=", whose empty value is refused below, from "--directory",
      // which takes the next argument.
      if (!hasAttached) {
        if (at + 1 == arguments.size()) return fail("option " + quoted(option) + " needs a directory");
        // Advances the outer loop's index through the capture, so the name is not read again as an
        // argument: in "-C -q" the -q is a directory.
        directory = arguments[++at];
      }
      // An empty name would be taken as the current directory by nothing else.
      if (directory.empty()) return fail("option " + quoted(option) + " needs a directory");
      commandLine.directories.emplace_back(directory);
      return {};
    };

    // An empty argument lacks the dash and is refused here too. Since this precedes the test for
    // "--", a second "--" is refused as an operand.
    if (optionsEnded || !argument.starts_with('-') || argument == "-") {
      return fail("unexpected argument " + quoted(argument));
    }
    if (argument == "--") {
      optionsEnded = true;
      continue;
    }
    if (argument.starts_with("--")) {
      // Only the first "=" splits: "--directory=a=b" has it at 11, giving the value "a=b". Without
      // one, substr up to npos keeps the whole argument as the name.
      const size_t equals = argument.find('=');
      const std::string_view name = argument.substr(0, equals);
      const bool hasValue = equals != std::string_view::npos;
      if (name == "--directory") {
        if (auto taken = takeDirectory(name, hasValue ? argument.substr(equals + 1) : "", hasValue); !taken) {
          return std::unexpected(taken.error());
        }
        continue;
      }
      bool* flag = name == "--help" ? &help : name == "--version" ? &version : name == "--quiet" ? &commandLine.quiet
                                                                                              : nullptr;
      // Checked before the value, so "--foo=bar" is reported as an unknown option. "--quiet=" gets
      // past this and is refused below, as an empty value still counts as one.
      if (flag == nullptr) return fail("unknown option " + quoted(name));
      if (hasValue) return fail("option " + quoted(name) + " takes no value");
      *flag = true;
      continue;
    }
    // A group of short options; -C takes the rest of the group, if any.
    for (size_t letter = 1; letter < argument.size(); ++letter) {
      const char option = argument[letter];
      if (option == 'h') {
        help = true;
      } else if (option == 'q') {
        commandLine.quiet = true;
      } else if (option == 'C') {
        const bool hasAttached = letter + 1 < argument.size();
        // When C is the last letter, substr starts at the very end, which is allowed and gives an
        // empty view. In "-qCrepo", C is at 2 and "repo" is taken from 3.
        if (auto taken = takeDirectory("-C", argument.substr(letter + 1), hasAttached); !taken) {
          return std::unexpected(taken.error());
        }
        // The rest of the group was the directory, so "-Cqh" sets neither quiet nor help.
        break;
      } else {
        return fail("unknown option " + quoted(std::string("-") + option));
      }
    }
  }
  // Only the action is settled here; quiet and the directories stay as read, even for help.
  if (help) {
    commandLine.action = CommandLine::Action::help;
  } else if (version) {
    commandLine.action = CommandLine::Action::version;
  }
  return commandLine;
}

std::string commandLineRefusal(const Error& error) {
  // The message goes in as it is, so control characters must have been escaped when it was made.
  return "mkaptrepo: " + error.message + "; see mkaptrepo --help\n";
}

// command_line_test.cc looks for the option and variable names as spelled here and allows 30
// lines; the text has 29.
std::string usageText() {
  return "Usage: mkaptrepo [-q] [-C DIR]\n"
         "Builds a signed APT archive from the Debian packages under pool/: the\n"
         "indexes and the signed Release of dists/CODENAME, made beside the\n"
         "published tree and swapped in whole. Run it at the top of the repository.\n"
         "\n"
         "  -C, --directory DIR  run in DIR, as if started there\n"
         "  -q, --quiet          print only warnings and failures\n"
         "  -h, --help           print this help and exit\n"
         "      --version        print the version and exit\n"
         "\n"
         "Settings: mkaptrepo.conf at the top of the repository (Origin, Label,\n"
         "Codename, Architectures, SignWith, ValidFor, ...). A variable below\n"
         "overrides the setting named beside it.\n"
         "\n"
         "Environment:\n"
         "  MKAPTREPO_SIGNING_KEY        the signing key (SignWith)\n"
         "  MKAPTREPO_CACHE              the scan cache file, or off (Cache)\n"
         "  MKAPTREPO_BY_HASH_RETENTION  seconds replaced indexes stay in by-hash/ (ByHashRetention)\n"
         "  MKAPTREPO_ALLOW_EMPTY        yes: an empty pool may replace an archive (AllowEmpty)\n"
         "  MKAPTREPO_DPKG_DEB_TIMEOUT   seconds one dpkg-deb run may take (DpkgDebTimeout)\n"
         "  MKAPTREPO_BZIP2_TIMEOUT      seconds one bzip2 run may take (Bzip2Timeout)\n"
         "  MKAPTREPO_GPG_TIMEOUT        seconds one gpg or gpgv run may take (GpgTimeout)\n"
         "  MKAPTREPO_LOCK_WAIT          seconds to wait for another run in the repository (LockWait)\n"
         "  GNUPGHOME                    the GnuPG home that holds the signing key\n"
         "  AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN, AWS_PROFILE,\n"
         "  AWS_SHARED_CREDENTIALS_FILE  the credentials of a publish into a bucket (Publish)\n"
         "\n"
         "Exit status: 0 built and signed, 1 failed, 2 arguments refused.\n"
         "See mkaptrepo(1).\n";
}

// The macro has to expand to a string literal, as the three pieces are joined at compile time.
std::string versionText() { return "mkaptrepo " MKAPTREPO_VERSION "\n"; }
