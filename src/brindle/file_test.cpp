/*
 * Tests the operating system's file layer in real temporary folders: removing trees that hold
 * links, the modes of what it creates, and mapped reads. Each test works in a fresh folder of its
 * own and removes it as its last step.
 */
#include "brindle/file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

namespace brindle::file {
namespace {

namespace fs = std::filesystem;

TEST(RemoveDirAll, RemovesLinksWithoutFollowingThem) {
  // mkdtemp replaces the X characters in place, so it needs a writable string.
  std::string tmpl = (fs::temp_directory_path() / "brindle-XXXXXX").string();
  fs::path root = ::mkdtemp(tmpl.data());
  fs::path keep = root / "keep";
  fs::create_directories(keep / "inner");
  std::ofstream(keep / "inner" / "precious") << "x";
  fs::path doomed = root / "doomed";
  fs::create_directories(doomed / "a" / "b");
  std::ofstream(doomed / "a" / "b" / "file") << "y";
  fs::create_directory_symlink(keep, doomed / "a" / "link_to_folder");
  fs::create_symlink(keep / "inner" / "precious", doomed / "link_to_file");

  // A path that is itself a link is refused rather than emptied through.
  fs::create_directory_symlink(keep, root / "top_link");
  EXPECT_FALSE(os().remove_dir_all(root / "top_link"));

  ASSERT_TRUE(os().remove_dir_all(doomed));
  EXPECT_FALSE(fs::exists(doomed));
  EXPECT_TRUE(fs::exists(keep / "inner" / "precious"));

  auto entries = os().list_dir(root);
  ASSERT_TRUE(entries);
  // Only keep and top_link are left. top_link points to a folder but must be listed with is_dir
  // false.
  for (const auto& e : *entries) EXPECT_EQ(e.is_dir, e.name == "keep") << e.name;
  fs::remove_all(root);
}

TEST(OsFileSystem, CreatesPrivateFilesAndFolders) {
  std::string tmpl = (fs::temp_directory_path() / "brindle-XXXXXX").string();
  fs::path root = ::mkdtemp(tmpl.data());
  // The umask would clear bits from the requested modes, so it is 0 while the files are made. It
  // belongs to the whole process and is put back afterwards.
  const mode_t old_umask = ::umask(0);
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  ASSERT_TRUE(os().create_dir_all(root / "a" / "b"));
  ASSERT_TRUE(os().create_dir_all(root / "a" / "b"));  // existing folders are fine
  ASSERT_TRUE(os().create(root / "a" / "b" / "f", true));
  ::umask(old_umask);
  EXPECT_EQ(mode(root / "a"), 0700u);
  EXPECT_EQ(mode(root / "a" / "b"), 0700u);
  EXPECT_EQ(mode(root / "a" / "b" / "f"), 0600u);

  // A file where a folder should be is an error, not success.
  EXPECT_FALSE(os().create_dir_all(root / "a" / "b" / "f"));
  // Both calls stop at f, so c is never tried.
  EXPECT_FALSE(os().create_dir_all(root / "a" / "b" / "f" / "c"));
  fs::remove_all(root);
}

// A mapped file reads like any other, keeps reading after its name is gone, and an empty one
// (which cannot be mapped) is read the usual way.
TEST(OsFileSystem, MappedFilesReadLikeReadFiles) {
  std::string tmpl = (fs::temp_directory_path() / "brindle-XXXXXX").string();
  fs::path root = ::mkdtemp(tmpl.data());
  std::string content;
  // The numbers 0 to 4999 give 10 + 180 + 2700 + 16000 = 18890 bytes.
  for (int i = 0; i < 5000; ++i) content += std::to_string(i);
  std::ofstream(root / "f", std::ios::binary) << content;
  std::ofstream(root / "empty", std::ios::binary);

  auto plain = os().open_read(root / "f");
  auto mapped = os().open_mapped(root / "f");
  ASSERT_TRUE(plain && mapped);
  EXPECT_TRUE((*plain)->whole().empty());
  EXPECT_EQ((*mapped)->whole().view(), content);
  ASSERT_TRUE(fs::remove(root / "f"));
  // In turn: the start, a read across byte 4096, one that gets 3 of its 10 bytes, the exact end,
  // and past the end, where both files give 0.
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
  // Asks for 4 bytes where 3 are left. Those 3 overwrite the start of content, while its last 4,
  // compared below, stay as they were.
  EXPECT_FALSE((*mapped)->read_exact_at(content.size() - 3, content.data(), 4));
  // A slice of the mapping keeps it after the file is closed.
  Slice tail = (*mapped)->whole().sub(content.size() - 4, 4);
  mapped->reset();
  EXPECT_EQ(tail.view(), content.substr(content.size() - 4));

  auto empty = os().open_mapped(root / "empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)->whole().empty());
  EXPECT_EQ(*(*empty)->size(), 0u);
  EXPECT_FALSE(os().open_mapped(root / "missing"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace brindle::file
