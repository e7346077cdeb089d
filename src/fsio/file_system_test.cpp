#include "fsio/file_system.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <set>

#include "fsio/leftovers.h"
#include "fsio/testing.h"
#include "fsio/whole_file.h"
#include "testkit/files.h"

namespace fsio {
namespace {

namespace fs = std::filesystem;

using testkit::mode_of;
using testkit::read_all;
using Folder = testkit::TempDir;

TEST(RemoveDirAll, RemovesLinksWithoutFollowingThem) {
  Folder root;
  fs::path keep = root.path() / "keep";
  fs::create_directories(keep / "inner");
  std::ofstream(keep / "inner" / "precious") << "x";
  fs::path doomed = root.path() / "doomed";
  fs::create_directories(doomed / "a" / "b");
  std::ofstream(doomed / "a" / "b" / "file") << "y";
  fs::create_directory_symlink(keep, doomed / "a" / "link_to_folder");
  fs::create_symlink(keep / "inner" / "precious", doomed / "link_to_file");

  // A path that is itself a link is refused rather than emptied through.
  fs::create_directory_symlink(keep, root.path() / "top_link");
  EXPECT_FALSE(os()->remove_dir_all(root.path() / "top_link"));

  ASSERT_TRUE(os()->remove_dir_all(doomed));
  EXPECT_FALSE(fs::exists(doomed));
  EXPECT_TRUE(fs::exists(keep / "inner" / "precious"));

  std::ofstream(root.path() / "plain") << "z";
  auto entries = os()->list_dir(root.path());
  ASSERT_TRUE(entries);
  for (const auto& e : *entries) {
    EXPECT_EQ(e.is_dir, e.name == "keep") << e.name;
    EXPECT_EQ(e.is_file, e.name == "plain") << e.name;  // not the link
  }
}

TEST(OsFileSystem, CreatesPrivateFilesAndFolders) {
  Folder root;
  const mode_t old_umask = ::umask(0);
  ASSERT_TRUE(os()->create_dir_all(root.path() / "a" / "b"));
  ASSERT_TRUE(os()->create_dir_all(root.path() / "a" / "b"));  // existing folders are fine
  ASSERT_TRUE(os()->create(root.path() / "a" / "b" / "f", true));
  ASSERT_TRUE(write_file(*os(), root.path() / "a" / "w", "x", true));
  ASSERT_TRUE(replace_file(*os(), root.path() / "a" / "r", "x"));
  ASSERT_TRUE(replace_file(*os(), root.path() / "a" / "public", "x", 0644));
  ASSERT_TRUE(os()->lock(root.path() / "a" / "lock"));
  ::umask(old_umask);
  EXPECT_EQ(mode_of(root.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(root.path() / "a" / "b"), 0700u);
  for (const char* f : {"b/f", "w", "r", "lock"}) EXPECT_EQ(mode_of(root.path() / "a" / f), 0600u);
  EXPECT_EQ(mode_of(root.path() / "a" / "public"), 0644u);

  // A file where a folder should be is an error, not success.
  EXPECT_FALSE(os()->create_dir_all(root.path() / "a" / "b" / "f"));
  EXPECT_FALSE(os()->create_dir_all(root.path() / "a" / "b" / "f" / "c"));
}

// A mapped file reads like any other, keeps reading after its name is gone, and an empty one
// (which cannot be mapped) is read the usual way.
TEST(OsFileSystem, MappedFilesReadLikeReadFiles) {
  Folder root;
  std::string content;
  for (int i = 0; i < 5000; ++i) content += std::to_string(i);
  std::ofstream(root.path() / "f", std::ios::binary) << content;
  std::ofstream(root.path() / "empty", std::ios::binary);

  auto plain = os()->open_read(root.path() / "f");
  auto mapped = os()->open_mapped(root.path() / "f");
  ASSERT_TRUE(plain && mapped);
  EXPECT_TRUE((*plain)->whole().empty());
  EXPECT_EQ((*mapped)->whole().view(), content);
  ASSERT_TRUE(fs::remove(root.path() / "f"));
  for (std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{4095}, content.size() - 3,
                               content.size(), content.size() + 100}) {
    std::string a(10, '\0'), b(10, '\0');
    auto got_a = (*plain)->read_at(offset, a.data(), a.size());
    auto got_b = (*mapped)->read_at(offset, b.data(), b.size());
    ASSERT_TRUE(got_a && got_b);
    EXPECT_EQ(*got_a, *got_b) << offset;
    EXPECT_EQ(a.substr(0, *got_a), b.substr(0, *got_b)) << offset;
  }
  EXPECT_EQ(*(*mapped)->size(), content.size());
  EXPECT_FALSE((*mapped)->read_exact_at(content.size() - 3, content.data(), 4));
  // A slice of the mapping keeps it after the file is closed.
  Slice tail = (*mapped)->whole().sub(content.size() - 4, 4);
  mapped->reset();
  EXPECT_EQ(tail.view(), content.substr(content.size() - 4));

  auto empty = os()->open_mapped(root.path() / "empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)->whole().empty());
  EXPECT_EQ(*(*empty)->size(), 0u);
  EXPECT_FALSE(os()->open_mapped(root.path() / "missing"));
}

// Space reserved ahead of the writes, writes at offsets, and cutting back all land in the one
// file.
TEST(OsFileSystem, WriteFilesReserveAndCut) {
  Folder root;
  const fs::path path = root.path() / "f";
  auto f = os()->create(path, true);
  ASSERT_TRUE(f);
  WriteFile& file = **f;
  ASSERT_TRUE(file.append("head"));
  auto reserved = file.preallocate(0, 1 << 16);
  ASSERT_TRUE(reserved);
  if (*reserved) {
    EXPECT_EQ(*file.size(), 1u << 16);
  }
  ASSERT_TRUE(file.write_at(4096 + 10, "placed"));
  ASSERT_TRUE(file.write_at(100, "at"));
  ASSERT_TRUE(file.truncate(4096 + 16));
  ASSERT_TRUE(file.sync(SyncMode::Data));
  ASSERT_TRUE(file.close());
  const std::string bytes = read_all(path);
  ASSERT_EQ(bytes.size(), 4096u + 16);
  EXPECT_EQ(bytes.substr(0, 4), "head");
  EXPECT_EQ(bytes.substr(100, 2), "at");
  EXPECT_EQ(bytes.substr(4096 + 10), "placed");
  EXPECT_EQ(*os()->file_size(path), 4096u + 16);

  ASSERT_TRUE(truncate_file(*os(), path, 4));
  EXPECT_EQ(read_all(path), "head");
  EXPECT_FALSE(os()->create(path, true));  // exclusive: it exists
  EXPECT_FALSE(os()->open_write(root.path() / "missing"));
}

TEST(OsFileSystem, ALockHasOneHolderAtATime) {
  Folder root;
  const fs::path path = root.path() / "lock";
  {
    auto first = os()->lock(path);
    ASSERT_TRUE(first);
    auto second = os()->lock(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().os_code, EWOULDBLOCK);
  }
  EXPECT_TRUE(os()->lock(path));
}

// A replacement that fails at any step before its rename, or at a rename that did not happen,
// leaves the old file as it was and no temporary file; one that succeeds leaves only the new
// content. A failed folder sync is told apart: the name may hold either file.
TEST(ReplaceFile, FailuresKeepTheOldFileAndTellWhereTheNameIsUnsettled) {
  using Op = testing::FaultyFileSystem::Op;
  Folder root;
  const fs::path path = root.path() / "marker";
  ASSERT_TRUE(replace_file(*os(), path, "old"));
  auto faulty = std::make_shared<testing::FaultyFileSystem>();
  // A rename refused leaves the old file as surely as the steps before it.
  for (Op op : {Op::Create, Op::Write, Op::Sync, Op::Rename}) {
    faulty->fail = [op](Op o, const fs::path&) { return o == op; };
    auto r = replace_file_staged(*faulty, path, "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error.to_string().find("injected failure at " + root.path().string()), 0u);
    EXPECT_FALSE(r.error().unsettled);
    EXPECT_FALSE(replace_file(*faulty, path, "new"));
    EXPECT_EQ(read_all(path), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 1);
  }
  faulty->fail = [](Op, const fs::path&) { return false; };
  // A rename whose error came back after it was done: the replacement goes on from there, and the
  // folder's sync settles it; one that fails then leaves the name unsettled.
  faulty->fail_after_rename = [](const fs::path&) { return true; };
  ASSERT_TRUE(replace_file_staged(*faulty, path, "renamed"));
  EXPECT_EQ(read_all(path), "renamed");
  EXPECT_EQ(faulty->count(Op::SyncDir), 1u);
  faulty->fail = [](Op o, const fs::path&) { return o == Op::SyncDir; };
  auto renamed = replace_file_staged(*faulty, path, "renamed again");
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(renamed.error().unsettled);
  EXPECT_EQ(read_all(path), "renamed again");
  EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 1);
  faulty->heal();
  // The folder sync comes after the rename: the new file is in place, the error still told.
  faulty->fail = [](Op o, const fs::path&) { return o == Op::SyncDir; };
  auto unsynced = replace_file_staged(*faulty, path, "newer");
  ASSERT_FALSE(unsynced);
  EXPECT_TRUE(unsynced.error().unsettled);
  EXPECT_EQ(read_all(path), "newer");
  faulty->fail = [](Op, const fs::path&) { return false; };
  ASSERT_TRUE(replace_file(*faulty, path, "newest"));
  EXPECT_EQ(read_all(path), "newest");
  EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 1);
  // Over a folder the rename fails, and the temporary file goes again.
  fs::create_directory(root.path() / "folder");
  EXPECT_FALSE(replace_file(*os(), root.path() / "folder", "x"));
  EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 2);
}

// Leftovers go only once every list that makes them garbage is durable: a failed sync of a list's
// folder deletes nothing. One gone already is no failure.
TEST(Leftovers, ListsAreSyncedBeforeAnythingIsDeleted) {
  using Op = testing::FaultyFileSystem::Op;
  Folder root;
  const fs::path lists = root.path() / "lists";
  fs::create_directories(lists);
  fs::create_directories(root.path() / "unfinished" / "inner");
  ASSERT_TRUE(write_file(*os(), root.path() / "unlisted", "x", true));
  ASSERT_TRUE(write_file(*os(), root.path() / "unfinished" / "inner" / "f", "x", true));
  auto faulty = std::make_shared<testing::FaultyFileSystem>();
  std::vector<std::pair<Op, fs::path>> ops;
  auto fill = [&](Leftovers& l) {
    l.add(root.path() / "unlisted", lists);
    l.add(root.path() / "gone", lists);
    l.add(root.path() / "unfinished", {}, true);
  };

  faulty->fail = [&](Op op, const fs::path&) { return op == Op::SyncDir; };
  Leftovers refused;
  fill(refused);
  EXPECT_FALSE(refused.remove(*faulty));
  EXPECT_TRUE(fs::exists(root.path() / "unlisted"));
  EXPECT_TRUE(fs::exists(root.path() / "unfinished"));

  faulty->fail = [&](Op op, const fs::path& p) {
    ops.emplace_back(op, p);
    return false;
  };
  Leftovers leftovers;
  fill(leftovers);
  ASSERT_TRUE(leftovers.remove(*faulty));
  const std::vector<std::pair<Op, fs::path>> want = {{Op::SyncDir, lists},
                                                     {Op::Remove, root.path() / "unlisted"},
                                                     {Op::Remove, root.path() / "gone"},
                                                     {Op::Remove, root.path() / "unfinished"}};
  EXPECT_EQ(ops, want);
  EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 1);
}

// What its owner set up stays: the links to it, its permission bits exactly (also bits the umask
// would take away), and a refusal to write a file that can't be opened for writing.
TEST(ReplaceOwnedFile, KeepsLinksAndModeAndRefusesWhatCannotBeWritten) {
  using Op = testing::FaultyFileSystem::Op;
  // The process's own mask comes back whatever the test's end.
  struct Umask {
    mode_t old = ::umask(022);
    ~Umask() { ::umask(old); }
  } mask;
  Folder root;
  const fs::path data = root.path() / "data";
  const fs::path elsewhere = root.path() / "elsewhere";
  fs::create_directories(data);
  fs::create_directories(elsewhere);
  const auto files_in = [](const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename());
    return out;
  };
  const auto write = [](const fs::path& p, unsigned mode) {
    std::ofstream(p) << "old";
    fs::permissions(p, static_cast<fs::perms>(mode));
  };
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> set_up;  // given the path written
    fs::path written;                             // where the new bytes must land
    unsigned want_mode;
  };
  const fs::path target = elsewhere / "target.pem";
  const Case cases[] = {
      {"none there: created with the mode, before the umask", [](const fs::path&) {}, data / "c",
       0644},
      {"read-only", [&](const fs::path& p) { write(p, 0444); }, data / "c", 0444},
      {"writable by all, past the umask", [&](const fs::path& p) { write(p, 0666); }, data / "c",
       0666},
      {"a relative link to another folder",
       [&](const fs::path& p) {
         write(target, 0640);
         fs::create_symlink("../elsewhere/target.pem", p);
       },
       target, 0640},
      {"a link to a link",
       [&](const fs::path& p) {
         write(target, 0604);
         fs::create_symlink(target, data / "middle");
         fs::create_symlink(data / "middle", p);
       },
       target, 0604},
      {"a link to nothing yet: the file is made where it points",
       [&](const fs::path& p) { fs::create_symlink(target, p); }, target, 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const fs::path& folder : {data, elsewhere}) {
      for (const auto& e : fs::directory_iterator(folder)) fs::remove(e.path());
    }
    c.set_up(data / "c");
    const bool was_link = fs::is_symlink(data / "c");
    ASSERT_TRUE(replace_owned_file(*os(), data / "c", "new", 0666));
    EXPECT_EQ(read_all(c.written), "new");
    EXPECT_EQ(mode_of(c.written), c.want_mode);
    EXPECT_EQ(fs::is_symlink(data / "c"), was_link);
    // No temporary file left in either folder.
    for (const fs::path& folder : {data, elsewhere}) {
      for (const std::string& name : files_in(folder)) EXPECT_FALSE(name.starts_with(".tmp"));
    }
  }

  // A file that can't be opened for writing (as a read-only one can't but by root) is refused,
  // and stays as it was.
  for (const auto& e : fs::directory_iterator(data)) fs::remove(e.path());
  write(data / "c", 0444);
  auto faulty = std::make_shared<testing::FaultyFileSystem>();
  faulty->error = EACCES;
  faulty->fail = [](Op o, const fs::path&) { return o == Op::OpenWrite; };
  auto refused = replace_owned_file(*faulty, data / "c", "new");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_code, EACCES);
  EXPECT_EQ(read_all(data / "c"), "old");
  EXPECT_EQ(files_in(data), std::set<std::string>{"c"});
  // A failure to set the mode leaves the old file too.
  faulty->error = EIO;
  faulty->fail = [](Op o, const fs::path&) { return o == Op::SetMode; };
  EXPECT_FALSE(replace_owned_file(*faulty, data / "c", "new"));
  EXPECT_EQ(read_all(data / "c"), "old");
  EXPECT_EQ(files_in(data), std::set<std::string>{"c"});
  // Links that lead round in a circle, and a folder, are refused.
  fs::create_symlink(data / "loop2", data / "loop1");
  fs::create_symlink(data / "loop1", data / "loop2");
  auto looped = replace_owned_file(*os(), data / "loop1", "x");
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().os_code, ELOOP);
  fs::create_directory(data / "folder");
  EXPECT_FALSE(replace_owned_file(*os(), data / "folder", "x"));
}

TEST(ParseDecimalId, AcceptsOnlyCanonicalNumbers) {
  EXPECT_EQ(parse_decimal_id("0"), 0u);
  EXPECT_EQ(parse_decimal_id("17"), 17u);
  EXPECT_EQ(parse_decimal_id("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "01", "+1", "1a", "18446744073709551616", " 1"}) {
    EXPECT_FALSE(parse_decimal_id(bad)) << bad;
  }
}

}  // namespace
}  // namespace fsio
