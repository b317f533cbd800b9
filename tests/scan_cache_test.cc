// End-to-end: the scan cache named by MKAPTREPO_CACHE. Whatever happened to
// the pool or to the cache file since the last run, a run with the cache
// publishes and logs what a run without it does (but for its count line);
// what it saves is dpkg-deb runs and reads, and the tests count those.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "support/repository_fixture.h"

using namespace testing_support;

namespace {

// A package's identity is recorded only once the file is more than a second
// old when its digest pass begins.
void letThePoolSettle() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }

// A repository with its own cache file and its own dpkg-deb (or another
// site's: a cache keeps the control texts of one dpkg-deb): a wrapper around
// the real one that records, one a line, the package each run read (it gets
// a copy of the package on its standard input, named by the package's path).
struct Site {
  explicit Site(const std::string& top, const Site* dpkgDebOf = nullptr)
      : repository(top + "/repo"),
        cache(top + "/cache.db"),
        tools(dpkgDebOf != nullptr ? dpkgDebOf->tools : top + "/tools"),
        record(dpkgDebOf != nullptr ? dpkgDebOf->record : top + "/dpkg-deb-runs") {
    if (dpkgDebOf == nullptr) writeRecorder("");
  }
  void writeRecorder(const std::string& extra) const {
    writeScript(tools + "/dpkg-deb",
                "readlink /proc/self/fd/0 | sed 's,^/memfd:,,; s, (deleted)$,,' >> " + shellQuote(record) + "\nexec /usr/bin/dpkg-deb \"$@\"\n" + extra);
  }
  std::string repository;
  std::string cache;
  std::string tools;
  std::string record;
};

// Where a run happens: the copied-repository row moves both.
struct Place {
  std::string repository;
  std::string cache;
};

std::string canonical(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::canonical(path, ignored).string();
}

// The twelve index files and the Release but for its Date line, as one text.
std::string published(const std::string& repository) {
  std::string all;
  for (const char* arch : {"amd64", "riscv64", "arm64", "all"}) {
    for (const char* suffix : {"", ".gz", ".bz2"}) {
      const std::string name = std::string("dists/sid/main/binary-") + arch + "/Packages" + suffix;
      EXPECT_TRUE(exists(repository + "/" + name)) << name;
      all += "== " + name + "\n" + readFile(repository + "/" + name);
    }
  }
  std::istringstream release(readFile(repository + "/dists/sid/Release"));
  all += "== Release\n";
  for (std::string line; std::getline(release, line);) {
    if (!line.starts_with("Date: ")) all += line + "\n";
  }
  return all;
}

// The packages dpkg-deb read since the record was last cleared, relative to
// the repository and each once (two paths to one content may both run it).
std::set<std::string> takeDpkgDebRuns(const Site& site, const std::string& repository) {
  const std::string prefix = canonical(repository) + "/";
  std::set<std::string> runs;
  std::istringstream lines(readFile(site.record));
  for (std::string line; std::getline(lines, line);) {
    // The copy dpkg-deb reads is named by the path the scan took: a link is
    // counted as the file it leads to.
    const std::string path = canonical(repository + "/" + line);
    runs.insert(path.starts_with(prefix) ? path.substr(prefix.size()) : line);
  }
  writeFile(site.record, "");
  return runs;
}

// The one "Scan cache: ..." count line, which must follow the "Found" line.
std::string countLine(const ToolRun& run) {
  const std::vector<std::string> messages = run.messages();
  std::string found;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (!messages[i].starts_with("Scan cache")) continue;
    EXPECT_EQ(found, "") << "a second cache line: " << messages[i];
    EXPECT_TRUE(i > 0 && messages[i - 1].starts_with("Found ")) << messages[i];
    found = messages[i];
  }
  return found;
}

// Runs `sql` on the cache file as another program would, and prints the
// number of rows it changed.
std::string changeCache(const std::string& cache, const std::string& sql) {
  return shellOutput("python3 -c 'import sqlite3, sys\n"
                     "db = sqlite3.connect(sys.argv[1])\n"
                     "print(db.execute(sys.argv[2]).rowcount)\n"
                     "db.commit()' " +
                     shellQuote(cache) + " " + shellQuote(sql));
}

// The permission bits of a file, 0 when there is none.
mode_t modeOf(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

std::vector<std::string> without(std::vector<std::string> messages, const std::string& prefix) {
  std::erase_if(messages, [&](const std::string& line) { return line.starts_with(prefix); });
  return messages;
}

// a.deb and b.deb as dpkg-deb builds them; sub/c.deb written byte by byte, so
// that a replacement of the same size can be made; link.deb leading to a.deb.
void makePool(const std::string& repository) {
  buildDeb(repository + "/pool/a.deb", controlFor("a", "1", "amd64"));
  buildDeb(repository + "/pool/b.deb", controlFor("b", "1", "all"));
  writeFile(repository + "/pool/sub/c.deb", handMadeDeb({{"./control", controlFor("c", "1", "arm64"), '0', ""}}));
  makeSymlink("a.deb", repository + "/pool/link.deb");
}

class ScanCacheTest : public RepositoryTest {
 protected:
  ToolRun runAt(const Place& place, const Site& site) const {
    return runTool(MKAPTREPO_BINARY, place.repository,
                   {"PATH=" + site.tools + ":" + repo("fake-gpg") + ":" + std::getenv("PATH"),
                    "MKAPTREPO_CACHE=" + place.cache});
  }
  ToolRun runAt(const Site& site) const { return runAt(Place{site.repository, site.cache}, site); }
  ToolRun runWithoutCache(const std::string& repository, const Site& site) const {
    return runAt(Place{repository, "off"}, site);
  }
};

}  // namespace

TEST_F(ScanCacheTest, RunAfterAChangeMatchesARunWithoutTheCache) {
  const std::string fromCache = "Scan cache: 3 packages from the cache, 1 read.";
  struct Row {
    const char* name;
    std::function<Place(const Site&)> change;
    std::set<std::string> wantDpkgDebRuns;
    std::set<std::string> wantCountLine;  // one of these
  } rows[] = {
      {"unchanged", [](const Site& s) { return Place{s.repository, s.cache}; }, {},
       {"Scan cache: 4 packages from the cache, 0 read."}},
      // Its content is known: digested again, but dpkg-deb does not run.
      {"a package touched",
       [](const Site& s) {
         shell("touch " + shellQuote(s.repository + "/pool/b.deb"));
         return Place{s.repository, s.cache};
       },
       {}, {fromCache}},
      // Only the change time tells this file from the one recorded.
      {"replaced in place, same size, modification time restored",
       [](const Site& s) {
         const std::string path = s.repository + "/pool/sub/c.deb";
         struct stat before, after;
         EXPECT_EQ(::stat(path.c_str(), &before), 0);
         writeFile(path, handMadeDeb({{"./control", controlFor("c", "2", "arm64"), '0', ""}}));
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
         EXPECT_EQ(::stat(path.c_str(), &after), 0);
         EXPECT_EQ(after.st_ino, before.st_ino);
         EXPECT_EQ(after.st_size, before.st_size);
         EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
         EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
         return Place{s.repository, s.cache};
       },
       {"pool/sub/c.deb"}, {fromCache}},
      {"renamed",
       [](const Site& s) {
         shell("mv " + shellQuote(s.repository + "/pool/b.deb") + " " + shellQuote(s.repository + "/pool/sub/b2.deb"));
         return Place{s.repository, s.cache};
       },
       {}, {fromCache}},
      {"added",
       [](const Site& s) {
         buildDeb(s.repository + "/pool/d.deb", controlFor("d", "1", "riscv64"));
         return Place{s.repository, s.cache};
       },
       {"pool/d.deb"}, {"Scan cache: 4 packages from the cache, 1 read."}},
      {"removed",
       [](const Site& s) {
         shell("rm " + shellQuote(s.repository + "/pool/b.deb"));
         return Place{s.repository, s.cache};
       },
       {}, {"Scan cache: 3 packages from the cache, 0 read."}},
      {"a link retargeted",
       [](const Site& s) {
         shell("ln -sfn sub/c.deb " + shellQuote(s.repository + "/pool/link.deb"));
         return Place{s.repository, s.cache};
       },
       {}, {fromCache}},
      // Every file has a new identity, every content is known.
      {"the repository copied, the cache carried along",
       [](const Site& s) {
         const Place copy{s.repository + "-copy", s.cache + "-copy"};
         shell("cp -a " + shellQuote(s.repository) + " " + shellQuote(copy.repository) + " && cp -a " +
               shellQuote(s.cache) + " " + shellQuote(copy.cache));
         return copy;
       },
       {}, {"Scan cache: 0 packages from the cache, 4 read."}},
      // Its size and time change: no control text an older one gave is used.
      {"a new dpkg-deb",
       [](const Site& s) {
         s.writeRecorder("# rebuilt\n");
         return Place{s.repository, s.cache};
       },
       {"pool/a.deb", "pool/b.deb", "pool/sub/c.deb"},
       // link.deb is served when a.deb's new control text is in before it is looked up.
       {"Scan cache: 0 packages from the cache, 4 read.", "Scan cache: 1 packages from the cache, 3 read."}},
  };
  // Every row's pool is made first, so that one pause lets them all settle.
  std::vector<std::unique_ptr<TempDir>> tops;
  std::vector<Site> sites;
  for (size_t i = 0; i < std::size(rows); ++i) {
    tops.push_back(std::make_unique<TempDir>());
    sites.emplace_back(tops.back()->path());
    makePool(sites.back().repository);
  }
  letThePoolSettle();

  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    const Site& site = sites[i];
    SCOPED_TRACE(row.name);
    ToolRun cold = runAt(site);
    ASSERT_EQ(cold.exitStatus, 0) << cold.stderrText;
    EXPECT_EQ(countLine(cold), "Scan cache: 0 packages from the cache, 4 read.");
    struct stat cacheStatus;
    ASSERT_EQ(::stat(site.cache.c_str(), &cacheStatus), 0);
    EXPECT_EQ(cacheStatus.st_mode & 07777, 0600u);
    takeDpkgDebRuns(site, site.repository);

    ToolRun warm = runAt(site);
    ASSERT_EQ(warm.exitStatus, 0) << warm.stderrText;
    EXPECT_EQ(countLine(warm), "Scan cache: 4 packages from the cache, 0 read.");
    EXPECT_EQ(takeDpkgDebRuns(site, site.repository), std::set<std::string>());

    const Place place = row.change(site);
    ToolRun cached = runAt(place, site);
    ASSERT_EQ(cached.exitStatus, 0) << cached.stderrText;
    EXPECT_EQ(takeDpkgDebRuns(site, place.repository), row.wantDpkgDebRuns);
    const std::string cachedCount = countLine(cached);
    EXPECT_TRUE(row.wantCountLine.contains(cachedCount)) << cachedCount;
    const std::string cachedOutput = published(place.repository);

    ToolRun plain = runWithoutCache(place.repository, site);
    ASSERT_EQ(plain.exitStatus, 0) << plain.stderrText;
    EXPECT_EQ(cachedOutput, published(place.repository));
    EXPECT_EQ(without(cached.messages(), "Scan cache: "), plain.messages());
  }
}

TEST_F(ScanCacheTest, UnusableCacheFileIsNamedAndLeftAlone) {
  const Site site(dir_.path());
  buildDeb(site.repository + "/pool/a.deb", controlFor("a", "1", "amd64"));
  buildDeb(site.repository + "/pool/b.deb", controlFor("b", "1", "all"));
  const std::string notACache = "Scan cache " + site.cache + " not used: not a scan cache file";
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::string cache;
    std::string wantLine;
    bool leftAsItWas;
  } rows[] = {
      // A cache of ours whose pages after the first were overwritten.
      {"corrupt",
       [&] {
         ASSERT_EQ(runAt(site).exitStatus, 0);
         std::string content = readFile(site.cache);
         ASSERT_GT(content.size(), 4096u);
         writeFile(site.cache, content.substr(0, 4096) + std::string(content.size() - 4096, '\x5a'), 0600);
       },
       site.cache, "Scan cache " + site.cache + " not used: database disk image is malformed", false},
      {"another program's SQLite database",
       [&] {
         shell("python3 -c 'import sqlite3, sys\n"
               "db = sqlite3.connect(sys.argv[1])\n"
               "db.execute(\"CREATE TABLE notes (text TEXT)\")\n"
               "db.execute(\"INSERT INTO notes VALUES (\\\"keep me\\\")\")\n"
               "db.commit()' " + shellQuote(site.cache));
       },
       site.cache, notACache, true},
      {"a file that is no database", [&] { writeFile(site.cache, "my notes\n"); }, site.cache, notACache, true},
      // Nothing in them, but not made by the tool: not taken over either.
      {"an empty file", [&] { writeFile(site.cache, ""); }, site.cache, notACache, true},
      {"an empty SQLite database",
       [&] {
         shell("python3 -c 'import sqlite3, sys\n"
               "db = sqlite3.connect(sys.argv[1])\n"
               "db.execute(\"CREATE TABLE notes (text TEXT)\")\n"
               "db.execute(\"DROP TABLE notes\")' " + shellQuote(site.cache));
         ASSERT_GT(readFile(site.cache).size(), 0u);
       },
       site.cache, notACache, true},
      {"a missing directory", [] {}, site.repository + "/nowhere/cache.db",
       "Scan cache " + site.repository + "/nowhere/cache.db not used: open " + site.repository +
           "/nowhere/cache.db: no such file or directory",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    shell("rm -f " + shellQuote(site.cache));
    row.arrange();
    const std::string before = exists(row.cache) ? readFile(row.cache) : "(none)";
    const mode_t modeBefore = modeOf(row.cache);
    ToolRun cached = runAt(Place{site.repository, row.cache}, site);
    ASSERT_EQ(cached.exitStatus, 0) << cached.stderrText;
    const std::string cachedOutput = published(site.repository);
    ToolRun plain = runWithoutCache(site.repository, site);
    ASSERT_EQ(plain.exitStatus, 0) << plain.stderrText;
    EXPECT_EQ(cachedOutput, published(site.repository));
    const std::vector<std::string> messages = cached.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), row.wantLine), 1) << cached.stderrText;
    EXPECT_EQ(without(messages, row.wantLine), plain.messages());
    if (row.leftAsItWas) {
      EXPECT_EQ(exists(row.cache) ? readFile(row.cache) : "(none)", before);
      EXPECT_EQ(modeOf(row.cache), modeBefore);
    }
  }
}

TEST_F(ScanCacheTest, TwoRunsAtOnceShareOneCache) {
  const std::string shared = repo("shared.db");
  const Site first(repo("first")), second(repo("second"), &first);
  // The shared file is a cache already, made by a run of a third repository.
  const Site seed(repo("seed"), &first);
  buildDeb(seed.repository + "/pool/seed.deb", controlFor("seed", "1", "amd64"));
  ASSERT_EQ(runAt(Place{seed.repository, shared}, seed).exitStatus, 0);
  writeFile(first.record, "");
  for (const char* name : {"a", "b"}) {
    buildDeb(first.repository + "/pool/" + name + ".deb", controlFor(std::string("first-") + name, "1", "amd64"));
    buildDeb(second.repository + "/pool/" + name + ".deb", controlFor(std::string("second-") + name, "1", "all"));
  }
  letThePoolSettle();
  // Another user of the file holds its write lock until both runs have read
  // all four packages (or a minute has passed): the scans go on meanwhile,
  // and only the saves wait for it, and then for each other.
  shell("python3 -c 'import sqlite3, sys, time\n"
        "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
        "db.execute(\"BEGIN IMMEDIATE\")\n"
        "open(sys.argv[2], \"w\").close()\n"
        "read = lambda: len(open(sys.argv[3]).read().splitlines())\n"
        "deadline = time.time() + 60\n"
        "while read() < 4 and time.time() < deadline: time.sleep(0.01)\n"
        "open(sys.argv[4], \"w\").write(str(read()))\n"
        "db.execute(\"COMMIT\")' " +
        shellQuote(shared) + " " + shellQuote(repo("locked")) + " " + shellQuote(first.record) + " " +
        shellQuote(repo("read-while-locked")) + " &");
  ASSERT_TRUE(eventually([&] { return exists(repo("locked")); }));
  auto firstRun = std::async(std::launch::async, [&] { return runAt(Place{first.repository, shared}, first); });
  auto secondRun = std::async(std::launch::async, [&] { return runAt(Place{second.repository, shared}, second); });
  for (ToolRun run : {firstRun.get(), secondRun.get()}) {
    EXPECT_EQ(run.exitStatus, 0) << run.stderrText;
    EXPECT_EQ(countLine(run), "Scan cache: 0 packages from the cache, 2 read.") << run.stderrText;
  }
  EXPECT_EQ(readFile(repo("read-while-locked")), "4");
  // Both kept what they learnt.
  for (const Site* site : {&first, &second}) {
    takeDpkgDebRuns(*site, site->repository);
    ToolRun warm = runAt(Place{site->repository, shared}, *site);
    EXPECT_EQ(warm.exitStatus, 0) << warm.stderrText;
    EXPECT_EQ(countLine(warm), "Scan cache: 2 packages from the cache, 0 read.");
    EXPECT_EQ(takeDpkgDebRuns(*site, site->repository), std::set<std::string>());
  }
}

// An entry in the right format that the scan's checks refuse is a miss: the
// package is read again, and what it gives replaces the entry.
TEST_F(ScanCacheTest, EntryFailingTheChecksIsReadAgainAndReplaced) {
  const std::string ofA = " WHERE control LIKE 'Package: a' || char(10) || '%'";
  struct Row {
    const char* name;
    std::string sql;
  } rows[] = {
      {"no Package field", "UPDATE content SET control = substr(control, instr(control, char(10)) + 1)" + ofA},
      {"a line the installer reads otherwise", "UPDATE content SET control = control || char(11) || 'x'" + ofA},
  };
  std::vector<std::unique_ptr<TempDir>> tops;
  std::vector<Site> sites;
  for (size_t i = 0; i < std::size(rows); ++i) {
    tops.push_back(std::make_unique<TempDir>());
    sites.emplace_back(tops.back()->path());
    buildDeb(sites.back().repository + "/pool/a.deb", controlFor("a", "1", "amd64"));
    buildDeb(sites.back().repository + "/pool/b.deb", controlFor("b", "1", "all"));
  }
  letThePoolSettle();

  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    const Site& site = sites[i];
    SCOPED_TRACE(row.name);
    ASSERT_EQ(runAt(site).exitStatus, 0);
    ASSERT_EQ(changeCache(site.cache, row.sql), "1\n");
    takeDpkgDebRuns(site, site.repository);

    ToolRun cached = runAt(site);
    ASSERT_EQ(cached.exitStatus, 0) << cached.stderrText;
    EXPECT_EQ(takeDpkgDebRuns(site, site.repository), std::set<std::string>{"pool/a.deb"});
    EXPECT_EQ(countLine(cached), "Scan cache: 1 packages from the cache, 1 read.");
    const std::string cachedOutput = published(site.repository);
    ToolRun plain = runWithoutCache(site.repository, site);
    ASSERT_EQ(plain.exitStatus, 0) << plain.stderrText;
    EXPECT_EQ(cachedOutput, published(site.repository));
    EXPECT_EQ(without(cached.messages(), "Scan cache: "), plain.messages());

    // The entry now holds what dpkg-deb gave.
    takeDpkgDebRuns(site, site.repository);
    ToolRun again = runAt(site);
    ASSERT_EQ(again.exitStatus, 0) << again.stderrText;
    EXPECT_EQ(takeDpkgDebRuns(site, site.repository), std::set<std::string>());
    EXPECT_EQ(countLine(again), "Scan cache: 2 packages from the cache, 0 read.");
  }
}

TEST_F(ScanCacheTest, FailedRunKeepsWhatItLearntOfTheEarlierPackages) {
  const Site site(dir_.path());
  buildDeb(site.repository + "/pool/a.deb", controlFor("a", "1", "amd64"));
  buildDeb(site.repository + "/pool/b.deb", controlFor("b", "1", "all"));
  writeFile(site.repository + "/pool/z.deb", "not an archive");
  letThePoolSettle();

  ToolRun failed = runAt(site);
  EXPECT_EQ(failed.exitStatus, 1);
  ASSERT_FALSE(failed.messages().empty());
  EXPECT_EQ(failed.messages().back(),
            "Failed to scan .deb files: failed to run dpkg-deb on pool/z.deb: exit status 2: dpkg-deb: error: "
            "unexpected end of file in archive magic version number in /dev/stdin");
  ToolRun failedPlain = runWithoutCache(site.repository, site);
  EXPECT_EQ(failedPlain.exitStatus, 1);
  EXPECT_EQ(failed.messages(), failedPlain.messages());
  takeDpkgDebRuns(site, site.repository);

  buildDeb(site.repository + "/pool/z.deb", controlFor("z", "1", "arm64"));
  ToolRun fixed = runAt(site);
  ASSERT_EQ(fixed.exitStatus, 0) << fixed.stderrText;
  EXPECT_EQ(takeDpkgDebRuns(site, site.repository), std::set<std::string>{"pool/z.deb"});
  EXPECT_EQ(countLine(fixed), "Scan cache: 2 packages from the cache, 1 read.");
  const std::string cachedOutput = published(site.repository);
  ToolRun plain = runWithoutCache(site.repository, site);
  ASSERT_EQ(plain.exitStatus, 0) << plain.stderrText;
  EXPECT_EQ(cachedOutput, published(site.repository));
  EXPECT_EQ(without(fixed.messages(), "Scan cache: "), plain.messages());

  // The fixed package was too new to be recorded by identity: it is read
  // again, but its content is known.
  takeDpkgDebRuns(site, site.repository);
  ToolRun again = runAt(site);
  ASSERT_EQ(again.exitStatus, 0) << again.stderrText;
  EXPECT_EQ(takeDpkgDebRuns(site, site.repository), std::set<std::string>());
  EXPECT_EQ(countLine(again), "Scan cache: 2 packages from the cache, 1 read.");
}

// What the cache holds goes into the signed indexes: a cache another user
// could have written to is not used, whatever it says.
TEST_F(ScanCacheTest, CacheOthersMayWriteIsNotUsed) {
  const bool root = ::geteuid() == 0;
  const auto directoryOf = [](const std::string& path) { return path.substr(0, path.rfind('/')); };
  const auto sh = [](const std::string& command, const std::string& path) { shell(command + " " + shellQuote(path)); };
  struct Row {
    const char* name;
    std::function<void(const Site&)> arrange;
    std::string want;  // after "Not using the scan cache CACHE: "; TOP is its directory. Empty: used.
    bool needsRoot = false;
  } rows[] = {
      // The fixture poisons what a trusted cache serves.
      {"the publisher's own", [](const Site&) {}, ""},
      {"another user's, writable by all",
       [&](const Site& s) {
         sh("chown 65534:65534", s.cache);
         sh("chmod 0666", s.cache);
       },
       "it is owned by another user (uid 65534)", true},
      {"writable by all", [&](const Site& s) { sh("chmod 0666", s.cache); }, "it is writable by others"},
      {"in a directory all may write", [&](const Site& s) { sh("chmod 0777", directoryOf(s.cache)); },
       "its directory TOP is writable by others"},
  };
  std::vector<std::unique_ptr<TempDir>> tops;
  std::vector<Site> sites;
  for (size_t i = 0; i < std::size(rows); ++i) {
    tops.push_back(std::make_unique<TempDir>());
    sites.emplace_back(tops.back()->path());
    buildDeb(sites.back().repository + "/pool/a.deb", controlFor("a", "1", "amd64"));
    buildDeb(sites.back().repository + "/pool/b.deb", controlFor("b", "1", "all"));
  }
  letThePoolSettle();

  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    const Site& site = sites[i];
    SCOPED_TRACE(row.name);
    if (row.needsRoot && !root) continue;
    ASSERT_EQ(runAt(site).exitStatus, 0);
    // A field package a does not have, added to the text stored for it.
    ASSERT_EQ(changeCache(site.cache, "UPDATE content SET control = control || 'Depends: evil-payload' || char(10)"
                                      " WHERE control LIKE 'Package: a' || char(10) || '%'"),
              "1\n");
    row.arrange(site);
    const std::string cacheBefore = readFile(site.cache);

    ToolRun cached = runAt(site);
    ASSERT_EQ(cached.exitStatus, 0) << cached.stderrText;
    const std::string cachedOutput = published(site.repository);
    if (row.want.empty()) {
      EXPECT_EQ(countLine(cached), "Scan cache: 2 packages from the cache, 0 read.");
      EXPECT_NE(cachedOutput.find("Depends: evil-payload"), std::string::npos);
      continue;
    }
    std::string line = "Not using the scan cache " + site.cache + ": " + row.want;
    if (const size_t at = line.find("TOP"); at != std::string::npos) {
      line.replace(at, 3, canonical(directoryOf(site.cache)));
    }
    const std::vector<std::string> messages = cached.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), line), 1) << cached.stderrText;
    EXPECT_EQ(cachedOutput.find("evil-payload"), std::string::npos);
    EXPECT_EQ(readFile(site.cache), cacheBefore);
    ToolRun plain = runWithoutCache(site.repository, site);
    ASSERT_EQ(plain.exitStatus, 0) << plain.stderrText;
    EXPECT_EQ(cachedOutput, published(site.repository));
    EXPECT_EQ(without(messages, line), plain.messages());
  }
}

// A relative MKAPTREPO_CACHE is taken in the user's cache directory, never at
// the repository's top, which is usually served.
TEST_F(ScanCacheTest, RelativePathIsTakenInTheUserCacheDirectory) {
  const Site site(dir_.path());
  buildDeb(site.repository + "/pool/a.deb", controlFor("a", "1", "amd64"));
  const std::string xdg = repo("xdg"), home = repo("home");
  shell("mkdir -p " + shellQuote(xdg + "/mkaptrepo") + " " + shellQuote(home + "/.cache/mkaptrepo"));
  struct Row {
    const char* name;
    std::string xdgCacheHome, home;
    std::string wantCache;  // empty: none
  } rows[] = {
      {"XDG_CACHE_HOME", xdg, home, xdg + "/mkaptrepo/scan.db"},
      {"HOME without XDG_CACHE_HOME", "", home, home + "/.cache/mkaptrepo/scan.db"},
      {"a relative XDG_CACHE_HOME is passed over", "xdg", home, home + "/.cache/mkaptrepo/scan.db"},
      {"neither", "", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    shell("rm -f " + shellQuote(xdg + "/mkaptrepo/scan.db") + " " + shellQuote(home + "/.cache/mkaptrepo/scan.db"));
    ToolRun run = runTool(MKAPTREPO_BINARY, site.repository,
                          {"PATH=" + site.tools + ":" + repo("fake-gpg") + ":" + std::getenv("PATH"),
                           "MKAPTREPO_CACHE=mkaptrepo/scan.db", "XDG_CACHE_HOME=" + row.xdgCacheHome,
                           "HOME=" + row.home});
    ASSERT_EQ(run.exitStatus, 0) << run.stderrText;
    EXPECT_FALSE(exists(site.repository + "/mkaptrepo"));
    if (row.wantCache.empty()) {
      const std::vector<std::string> messages = run.messages();
      EXPECT_EQ(std::count(messages.begin(), messages.end(),
                           "Scan cache mkaptrepo/scan.db not used: it is relative, and neither XDG_CACHE_HOME nor "
                           "HOME is an absolute path"),
                1)
          << run.stderrText;
      continue;
    }
    EXPECT_EQ(countLine(run), "Scan cache: 0 packages from the cache, 1 read.");
    EXPECT_TRUE(exists(row.wantCache));
  }
}

// Without a setting the cache is on, in the user's cache directory, made
// the user's alone; its runs give what runs without it give, and "off"
// turns it off.
TEST_F(ScanCacheTest, TheDefaultCacheIsTheUsersOwn) {
  const Site site(dir_.path());
  buildDeb(site.repository + "/pool/a.deb", controlFor("a", "1", "amd64"));
  buildDeb(site.repository + "/pool/b.deb", controlFor("b", "1", "all"));
  const std::string home = repo("home");
  shell("mkdir -m 700 " + shellQuote(home));
  const std::string path = "PATH=" + site.tools + ":" + repo("fake-gpg") + ":" + std::getenv("PATH");
  const auto runAs = [&](const std::string& cache) {
    return runTool(MKAPTREPO_BINARY, site.repository, {path, "MKAPTREPO_CACHE=" + cache, "XDG_CACHE_HOME=", "HOME=" + home});
  };
  const auto indexes = [&] {
    return shellOutput("cd " + shellQuote(site.repository) + "/dists/sid && cat main/binary-*/Packages");
  };
  // A package changed within the last second is read anew, cache or not.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));

  ASSERT_EQ(runAs("off").exitStatus, 0);
  const std::string uncached = indexes();
  EXPECT_FALSE(exists(home + "/.cache"));

  ToolRun first = runAs("");
  ASSERT_EQ(first.exitStatus, 0) << first.stderrText;
  EXPECT_EQ(countLine(first), "Scan cache: 0 packages from the cache, 2 read.");
  const std::string cache = home + "/.cache/mkaptrepo/scan.db";
  EXPECT_EQ(shellOutput("stat -c %a " + shellQuote(home + "/.cache") + " " + shellQuote(home + "/.cache/mkaptrepo") +
                        " " + shellQuote(cache)),
            "700\n700\n600\n");
  ToolRun second = runAs("");
  ASSERT_EQ(second.exitStatus, 0) << second.stderrText;
  EXPECT_EQ(countLine(second), "Scan cache: 2 packages from the cache, 0 read.");
  EXPECT_EQ(indexes(), uncached);

  // No home to put it in: one line, and the run goes on without it.
  ToolRun homeless = runTool(MKAPTREPO_BINARY, site.repository, {path, "MKAPTREPO_CACHE=", "XDG_CACHE_HOME=", "HOME="});
  ASSERT_EQ(homeless.exitStatus, 0) << homeless.stderrText;
  const std::vector<std::string> messages = homeless.messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(),
                       "Scan cache mkaptrepo/scan.db not used: it is relative, and neither XDG_CACHE_HOME nor HOME "
                       "is an absolute path"),
            1)
      << homeless.stderrText;
  EXPECT_EQ(indexes(), uncached);
}

TEST_F(ScanCacheTest, EntryWhoseDigestsCannotBeThePackagesIsNotServed) {
  const std::string ofA = " WHERE path = 'pool/a.deb'";
  const std::string contentOfA = " WHERE id = (SELECT content FROM identity" + ofA + ")";
  struct Row {
    const char* name;
    std::string sql;
  } rows[] = {
      {"a digest stored as text with a line break",
       "UPDATE identity SET md5 = '00' || char(10) || 'Filename: pool/../../etc/shadow'" + ofA},
      {"a digest of the wrong length", "UPDATE identity SET sha1 = x'0102'" + ofA},
      {"a size unlike the file's", "UPDATE content SET size = 5" + contentOfA},
  };
  std::vector<std::unique_ptr<TempDir>> tops;
  std::vector<Site> sites;
  for (size_t i = 0; i < std::size(rows); ++i) {
    tops.push_back(std::make_unique<TempDir>());
    sites.emplace_back(tops.back()->path());
    buildDeb(sites.back().repository + "/pool/a.deb", controlFor("a", "1", "amd64"));
    buildDeb(sites.back().repository + "/pool/b.deb", controlFor("b", "1", "all"));
  }
  letThePoolSettle();

  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    const Site& site = sites[i];
    SCOPED_TRACE(row.name);
    ASSERT_EQ(runAt(site).exitStatus, 0);
    ASSERT_EQ(changeCache(site.cache, row.sql), "1\n");

    ToolRun cached = runAt(site);
    ASSERT_EQ(cached.exitStatus, 0) << cached.stderrText;
    const std::string amd64 = "/dists/sid/main/binary-amd64/Packages";
    const std::string cachedOutput = readFile(site.repository + amd64);
    ToolRun plain = runWithoutCache(site.repository, site);
    ASSERT_EQ(plain.exitStatus, 0) << plain.stderrText;
    EXPECT_EQ(cachedOutput, readFile(site.repository + amd64));
  }
}
