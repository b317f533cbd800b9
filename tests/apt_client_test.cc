// End-to-end: a real APT client, isolated from the machine's own
// configuration, trusts and uses a repository the tool built.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <thread>

#include "support/apt_client.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

std::string firstLine(const std::string& command) {
  std::string output = capture(command).output;
  // Without a newline, find gives npos and substr returns the output whole.
  return output.substr(0, output.find('\n'));
}

// Lines apt prints for warnings and errors.
std::vector<std::string> problems(const std::string& output) {
  std::vector<std::string> found;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("W:") || line.starts_with("E:") || line.starts_with("Err:")) found.push_back(line);
  }
  return found;
}

// The fields of one `apt-cache show` stanza, by name, in order of appearance.
std::vector<std::pair<std::string, std::string>> stanzaFields(const std::string& stanza) {
  std::vector<std::pair<std::string, std::string>> fields;
  std::istringstream in(stanza);
  // Reading ends at the first blank line, so a second stanza in the same output is not mixed in.
  for (std::string line; std::getline(in, line) && !line.empty();) {
    // Continuation lines are tested before the colon search. That way " Version: 9.9 is only text"
    // stays part of the description, with its newline and leading space, instead of becoming a
    // second Version field.
    if (line.starts_with(" ") && !fields.empty()) {
      fields.back().second += "\n" + line;
    } else if (size_t colon = line.find(": "); colon != std::string::npos) {
      // For "Version: 1.0-1" the colon is at 7, so the name is the first 7 characters and the
      // value starts at 9. A line without a colon and space is dropped.
      fields.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
  }
  return fields;
}

// The last two lines look like fields but are indented, so they belong to the description. A tool
// or parser that ignored the indentation would report a wrong version or architecture.
const std::string kLongDescription =
    "multi-line description\n"
    " The first paragraph of the long description.\n"
    " .\n"
    " Version: 9.9 is only text inside the description.\n"
    " Architecture: i386 is only text as well.";

// Builds and signs one repository for the whole suite, which its tests then share through static
// members. A test that needs a changed archive must work on a copy, and each client needs a name
// of its own, because all of them live under the same root_.
class AptClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning here leaves root_ null, which SetUp takes as the sign to skip every test.
    if (::system("command -v apt-get >/dev/null 2>&1") != 0) return;
    root_ = new TempDir();
    const TempDir& root = *root_;
    auto control = [](const std::string& package, const std::string& version, const std::string& arch,
                      const std::string& description) {
      return "Package: " + package + "\nVersion: " + version + "\nArchitecture: " + arch +
             "\nMaintainer: Test <test@example.org>\nDescription: " + description + "\n";
    };
    buildDeb(root / "repo/pool/main/a/app_1.0-1_amd64.deb", control("app", "1.0-1", "amd64", kLongDescription));
    buildDeb(root / "repo/pool/main/b/board_2_riscv64.deb", control("board", "2", "riscv64", "board support"));
    buildDeb(root / "repo/pool/main/c/cloud_3_arm64.deb", control("cloud", "3", "arm64", "cloud agent"));
    buildDeb(root / "repo/pool/main/d/docs_0.1_all.deb", control("docs", "0.1", "all", "shared documents"));
    // The default architectures must leave this i386 package out; the first test checks that no
    // client is offered it.
    buildDeb(root / "repo/pool/main/l/legacy_1_i386.deb", control("legacy", "1", "i386", "never offered"));

    // The key's home lies beside the repository, not in it, so it is not part of the tree that the
    // tool publishes.
    const std::string home = root / "gnupg";
    key_ = new std::string(firstLine("'" MKAPTREPO_SOURCE_DIR "/demo/throwaway-key.sh' " + shellQuote(home)));
    ToolRun result = runTool(MKAPTREPO_BINARY, root / "repo",
                             {"GNUPGHOME=" + home, "MKAPTREPO_SIGNING_KEY=" + *key_});
    // Exports the public key that the clients are given to verify with. The semicolon makes the
    // agent of this home stop even if the export fails.
    shell("gpg --homedir " + shellQuote(home) + " --export " + *key_ + " > " + shellQuote(root / "key.gpg") +
          " 2>/dev/null; GNUPGHOME=" + shellQuote(home) + " gpgconf --kill gpg-agent");
    // The outcome is only recorded here; SetUp asserts on it before each test and shows the log.
    buildStatus_ = result.exitStatus;
    buildLog_ = new std::string(result.stderrText);
  }

  static void TearDownTestSuite() {
    delete root_;
    delete key_;
    delete buildLog_;
    root_ = nullptr;
  }

  void SetUp() override {
    // The skip has to come first: without apt-get nothing was built and buildStatus_ is still -1,
    // so the assertion below would fail.
    if (root_ == nullptr) GTEST_SKIP() << "apt-get is not installed";
    ASSERT_EQ(buildStatus_, 0) << *buildLog_;
  }

  static std::string path(const std::string& relative) { return *root_ / relative; }

  static TempDir* root_;
  static std::string* key_;
  static std::string* buildLog_;
  static int buildStatus_;
};

TempDir* AptClientTest::root_ = nullptr;
std::string* AptClientTest::key_ = nullptr;
std::string* AptClientTest::buildLog_ = nullptr;
int AptClientTest::buildStatus_ = -1;

}  // namespace

TEST_F(AptClientTest, EveryArchitectureTrustsAndUsesTheArchive) {
  struct Case {
    std::string arch;
    std::string ownPackage;
    std::string ownFile;
  } cases[] = {
      {"amd64", "app", "pool/main/a/app_1.0-1_amd64.deb"},
      {"riscv64", "board", "pool/main/b/board_2_riscv64.deb"},
      {"arm64", "cloud", "pool/main/c/cloud_3_arm64.deb"},
  };
  // Lists every package bound to one architecture, so each client is asked for its own package and
  // also for the two it must not see.
  const std::map<std::string, std::string> versions = {{"app", "1.0-1"}, {"board", "2"}, {"cloud", "3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arch);
    AptClient client(*root_, "client-" + c.arch, c.arch, "file:" + path("repo"), path("key.gpg"));
    Command update = client.run("apt-get update");
    EXPECT_EQ(update.exitStatus, 0) << update.output;
    // The exit status is not enough, since apt-get update can report a failed fetch as a warning
    // and still exit with 0.
    EXPECT_TRUE(problems(update.output).empty()) << update.output;

    for (const auto& [package, version] : versions) {
      Command show = client.run("apt-cache show " + package);
      if (package != c.ownPackage) {
        EXPECT_NE(show.exitStatus, 0) << package << " offered on " << c.arch;
        continue;
      }
      ASSERT_EQ(show.exitStatus, 0) << show.output;
      auto fields = stanzaFields(show.output);
      std::map<std::string, std::string> byName;
      for (const auto& [name, value] : fields) {
        // emplace does not overwrite, so a field that occurs twice fails here instead of hiding
        // behind its last value.
        EXPECT_TRUE(byName.emplace(name, value).second) << "field twice: " << name;
      }
      EXPECT_EQ(byName["Version"], version);
      EXPECT_EQ(byName["Architecture"], c.arch);
      if (package == "app") {
        // Compares the full text, including the indented lines that resemble fields.
        EXPECT_EQ(byName["Description"], kLongDescription);
      }
    }
    Command docs = client.run("apt-cache show docs");
    EXPECT_EQ(docs.exitStatus, 0) << docs.output;
    // The newline in the pattern keeps 0.1 from matching a longer version such as 0.10.
    EXPECT_NE(docs.output.find("Version: 0.1\n"), std::string::npos);
    EXPECT_NE(client.run("apt-cache show legacy").exitStatus, 0);

    Command download = client.run("apt-get download " + c.ownPackage);
    ASSERT_EQ(download.exitStatus, 0) << download.output;
    // For amd64 the part after the last slash is app_1.0-1_amd64.deb, expected in the directory of
    // that client.
    const std::string fetched = path("client-" + c.arch) + "/" + c.ownFile.substr(c.ownFile.rfind('/') + 1);
    EXPECT_EQ(readFile(fetched), readFile(path("repo/" + c.ownFile)));
  }
}

TEST_F(AptClientTest, OverHttpFromLoopback) {
  const std::string log = path("http-server.log");
  const std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  // Port 0 lets the system pick a free port, and -u writes the line naming it to the log without
  // buffering. The server's own output goes to the log, so the process id from "echo $!" is what
  // firstLine gets.
  const std::string pid = firstLine(python + " -u -m http.server --bind 127.0.0.1 --directory " +
                                    shellQuote(path("repo")) + " 0 > " + shellQuote(log) + " 2>&1 & echo $!");
  std::string port;
  // Waits up to 10 seconds, 100 rounds of 100 ms, for the server to announce its port.
  for (int attempt = 0; attempt < 100 && port.empty(); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string served = readFile(log);
    if (size_t at = served.find(" port "); at != std::string::npos) {
      port = served.substr(at + 6, served.find(' ', at + 6) - at - 6);
    }
  }
  ASSERT_FALSE(port.empty()) << readFile(log);
  AptClient client(*root_, "client-http", "amd64", "http://127.0.0.1:" + port + "/", path("key.gpg"));
  Command update = client.run("apt-get update");
  Command show = client.run("apt-cache show app");
  ::kill(std::stoi(pid), SIGTERM);
  EXPECT_EQ(update.exitStatus, 0) << update.output;
  EXPECT_TRUE(problems(update.output).empty()) << update.output;
  EXPECT_NE(show.output.find("Version: 1.0-1\n"), std::string::npos) << show.output;
}

TEST_F(AptClientTest, RejectsAnIndexChangedAfterSigning) {
  // The change is made to a copy because the other tests use the shared repository.
  shell("cp -a " + shellQuote(path("repo")) + " " + shellQuote(path("tampered")));
  const std::string index = path("tampered/dists/sid/main/binary-amd64/Packages.gz");
  std::string bytes = readFile(index);
  // Flipping one bit leaves the file size as it was, so the hash in the signed Release has to
  // expose the change.
  bytes[bytes.size() / 2] ^= 0x01;
  writeFile(index, bytes);
  // The extra setting makes the client prefer the gz index, the damaged one; with another form of
  // the index it could succeed.
  AptClient client(*root_, "client-tampered", "amd64", "file:" + path("tampered"), path("key.gpg"),
                   "Acquire::CompressionTypes::Order { \"gz\"; };\n");
  Command update = client.run("apt-get update");
  EXPECT_NE(update.exitStatus, 0) << update.output;
  EXPECT_NE(update.output.find("Hash Sum mismatch"), std::string::npos) << update.output;
}

// What the client does with stanzas the scan refuses or lets through: each
// refusal rule of the scan is here because the client rejects the whole
// index for it (and with it every other package); the rest it accepts.
TEST_F(AptClientTest, WhichStanzasMakeTheClientRejectTheIndex) {
  const std::string base = "Package: extra\nVersion: 1\nArchitecture: amd64\n";
  // wantRejected is the outcome expected of the whole update, not of the one stanza. The last two
  // cases enclose a size limit: 1,100,000 bytes of padding must be rejected and 990,000 accepted.
  struct Case {
    const char* name;
    std::string stanza;
    bool wantRejected;
  } cases[] = {
      {"sound", base, false},
      {"no Version", "Package: extra\nArchitecture: amd64\n", false},
      {"no Architecture", "Package: extra\nVersion: 1\n", false},
      {"unknown Multi-Arch", base + "Multi-Arch: bogus\n", false},
      {"malformed Built-Using", base + "Built-Using: (((\n", false},
      {"no Package", "Version: 1\nArchitecture: amd64\n", true},
      {"empty Package", "Package:\nVersion: 1\nArchitecture: amd64\n", true},
      {"malformed Depends", base + "Depends: (((\n", true},
      {"malformed Pre-Depends", base + "Pre-Depends: a,,b\n", true},
      {"malformed Recommends", base + "Recommends: a [amd64]\n", true},
      {"malformed Suggests", base + "Suggests: a (1)\n", true},
      {"malformed Conflicts", base + "Conflicts: (((\n", true},
      {"malformed Breaks", base + "Breaks: (((\n", true},
      {"malformed Replaces", base + "Replaces: (((\n", true},
      {"malformed Enhances", base + "Enhances: (((\n", true},
      {"malformed Provides", base + "Provides: (((\n", true},
      {"empty Provides", base + "Provides:\n", true},
      {"short Description-md5", base + "Description-md5: zz\n", true},
      {"a stanza of 1.1 MB", base + "X-Padding: " + std::string(1100 * 1000, 'p') + "\n", true},
      {"a stanza of 990 kB", base + "X-Padding: " + std::string(990 * 1000, 'p') + "\n", false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tool's own archive with one stanza added and the Release signed
    // again by the same key.
    const std::string copy = path("stanza-" + std::to_string(++index));
    shell("cp -a " + shellQuote(path("repo")) + " " + shellQuote(copy));
    const std::string dist = copy + "/dists/sid";
    const std::string packages = dist + "/main/binary-amd64/Packages";
    // The fields added here close the stanza under test, and the blank line ends it. No
    // pool/extra.deb is created, because an update reads the index and not the packages it names.
    writeFile(packages, readFile(packages) + c.stanza + "Filename: pool/extra.deb\nSize: 1\nSHA256: " +
                            std::string(64, '0') + "\n\n");
    // Leaves the edited Packages as the single form of this index and drops the old signatures.
    // sed and grep keep the Release fields up to the "SHA256:" heading without the MD5Sum and SHA1
    // headings or any hash entry, and printf adds one entry with the new hash and size. The result
    // goes through Release.new because Release is still being read while it is written.
    shell("cd " + shellQuote(dist) + " && rm -f InRelease Release.gpg main/binary-amd64/Packages.* && "
          "{ sed -n '1,/^SHA256:/p' Release | grep -v '^MD5Sum:\\|^SHA1:\\|^ '; "
          "printf ' %s %s main/binary-amd64/Packages\\n' $(sha256sum main/binary-amd64/Packages | cut -c1-64) "
          "$(stat -c %s main/binary-amd64/Packages); } > Release.new && mv Release.new Release && "
          "gpg -q --batch --homedir " + shellQuote(path("gnupg")) + " --default-key " + *key_ +
          " --clearsign -o InRelease Release");
    // The index in the name gives each case a fresh client, so no lists from an earlier case can
    // affect the result.
    AptClient client(*root_, "client-stanza-" + std::to_string(index), "amd64", "file:" + copy, path("key.gpg"));
    Command update = client.run("apt-get update");
    Command show = client.run("apt-cache show app");
    if (c.wantRejected) {
      EXPECT_NE(update.exitStatus, 0) << update.output;
    } else {
      EXPECT_EQ(update.exitStatus, 0) << update.output;
      // An unknown Multi-Arch value is the one accepted case that may print a problem line; its
      // update must still exit with 0.
      EXPECT_TRUE(problems(update.output).empty() || std::string(c.name) == "unknown Multi-Arch") << update.output;
      // app comes from the part of the index that was not edited, so showing it proves that the
      // client took the index as a whole.
      EXPECT_EQ(show.exitStatus, 0) << show.output;
    }
  }
  shell("GNUPGHOME=" + shellQuote(path("gnupg")) + " gpgconf --kill gpg-agent");
}

// An archive of its own by its settings file: apt takes its Release with
// Valid-Until and Signed-By without a word, sees its origin, label and
// codename, offers the packages of each listed architecture, pins by
// origin, and refuses the archive once its Valid-Until has passed, until a
// run signs it again.
TEST(AptClientSettingsTest, AnArchiveOfItsOwn) {
  // The check is repeated because this test does not use the AptClientTest fixture and its SetUp.
  if (::system("command -v apt-get >/dev/null 2>&1") != 0) GTEST_SKIP() << "apt-get is not installed";
  TempDir root;
  for (const auto& [name, arch] : {std::pair<std::string, std::string>("app", "amd64"), {"legacy", "i386"},
                                   {"panel", "armhf"}, {"docs", "all"}}) {
    buildDeb(root / ("repo/pool/" + name + "_1_" + arch + ".deb"),
             "Package: " + name + "\nVersion: 1\nArchitecture: " + arch +
                 "\nMaintainer: Test <test@example.org>\nDescription: " + name + "\n");
  }
  const std::string home = root / "gnupg";
  const std::string key = throwawayKey(home);
  shell("gpg --homedir " + shellQuote(home) + " --export " + key + " > " + shellQuote(root / "key.gpg") +
        " 2>/dev/null");
  // Writes the settings anew and runs the tool, so each call gives a freshly signed Release with
  // the given validity. The key is named by SignWith in the settings; the environment supplies
  // only the keyring's home.
  const auto publish = [&](const std::string& validFor) {
    writeFile(root / "repo/mkaptrepo.conf",
              "Origin: Example Lab\nLabel: Lab Tools\nSuite: lab-stable\nCodename: lab\nComponent: tools\n"
              "Architectures: amd64 i386 armhf all\nValidFor: " + validFor + "\nSignWith: " + key +
                  "\nSignedBy: " + key + "\n");
    ToolRun run = runTool(MKAPTREPO_BINARY, root / "repo", {"GNUPGHOME=" + home});
    EXPECT_EQ(run.exitStatus, 0) << run.stderrText;
  };
  publish("1d");

  struct Case {
    std::string arch;
    std::string ownPackage;
  } cases[] = {{"amd64", "app"}, {"i386", "legacy"}, {"armhf", "panel"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arch);
    // The last argument matches the Codename and Component of the settings file.
    AptClient client(root, "client-" + c.arch, c.arch, "file:" + (root / "repo"), root / "key.gpg", "", "lab tools");
    Command update = client.run("apt-get update");
    EXPECT_EQ(update.exitStatus, 0) << update.output;
    EXPECT_TRUE(problems(update.output).empty()) << update.output;
    Command policy = client.run("apt-cache policy " + c.ownPackage + " docs");
    // Both packages asked for must have a candidate: the client's own and the one built for all
    // architectures.
    EXPECT_EQ(policy.output.find("Candidate: (none)"), std::string::npos) << policy.output;
    EXPECT_NE(policy.output.find("Candidate: 1\n"), std::string::npos) << policy.output;
    // Without a package name, policy lists the sources with their release fields, where Origin
    // appears as o, Suite as a, Codename as n and Label as l.
    Command sources = client.run("apt-cache policy");
    EXPECT_NE(sources.output.find("release o=Example Lab,a=lab-stable,n=lab,l=Lab Tools,c=tools,b=" + c.arch),
              std::string::npos)
        << sources.output;
    for (const Case& other : cases) {
      if (other.arch != c.arch) {
        EXPECT_NE(client.run("apt-cache show " + other.ownPackage).exitStatus, 0);
      }
    }
  }

  AptClient client(root, "client-pinned", "amd64", "file:" + (root / "repo"), root / "key.gpg", "", "lab tools");
  ASSERT_EQ(client.run("apt-get update").exitStatus, 0);
  // A negative priority rules out every version from this origin, so app stays in the lists but
  // has no candidate.
  writeFile(client.etc() + "/preferences.d/lab", "Package: *\nPin: release o=Example Lab\nPin-Priority: -1\n");
  EXPECT_NE(client.run("apt-cache policy app").output.find("Candidate: (none)"), std::string::npos);
  // The counter-check: the same pin for a different origin must change nothing, which shows that
  // the Origin field made the first pin match.
  writeFile(client.etc() + "/preferences.d/lab", "Package: *\nPin: release o=Another Lab\nPin-Priority: -1\n");
  EXPECT_NE(client.run("apt-cache policy app").output.find("Candidate: 1\n"), std::string::npos);

  // A Release valid for two seconds, read three seconds later.
  publish("2s");
  // A Release signed at 10:00:00 runs out at 10:00:02 and is read no earlier than 10:00:03.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  Command expired = client.updateFromEmptyLists();
  EXPECT_NE(expired.output.find("is expired"), std::string::npos) << expired.output;
  // The packages have not changed since the expired run; a new signing with a longer validity must
  // be enough for the same client.
  publish("1d");
  Command renewed = client.updateFromEmptyLists();
  EXPECT_EQ(renewed.exitStatus, 0) << renewed.output;
  EXPECT_TRUE(problems(renewed.output).empty()) << renewed.output;
  // Stops the agent that signing started for this home before root goes out of scope.
  shell("GNUPGHOME=" + shellQuote(home) + " gpgconf --kill gpg-agent", false);
}
