/*
 * Exercises the platform file helpers on temporary folders: listing a folder's regular files with
 * size and modification time, deciding whether two paths name the same file, reading a size and
 * removing a file. Each test builds its own TempDir, so files from one test never reach another.
 */
#include "platform/file_entries.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace {

// Binary mode makes the byte count on disk equal the text length.
void write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(FileEntries, ListsRegularFilesWithSizeAndTime) {
  testsupport::TempDir dir;
  write(dir.file("a.sqlite"), "12345");
  write(dir.file("b.txt"), "");
  // A directory with a .sqlite name, a link to a regular file and a dangling link: of these, only
  // the link that reaches a regular file is listed.
  std::filesystem::create_directory(dir.file("folder.sqlite"));
  std::filesystem::create_symlink(dir.file("a.sqlite"), dir.file("link.sqlite"));
  std::filesystem::create_symlink(dir.file("gone"), dir.file("dangling.sqlite"));
  // b.txt is backdated five hours, so its time must be below a.sqlite's.
  const auto when = std::filesystem::file_time_type::clock::now() - std::chrono::hours(5);
  std::filesystem::last_write_time(dir.file("b.txt"), when);

  auto files = platform::listRegularFiles(dir.path());
  // Sorted by name, so the test does not depend on the listing order.
  std::sort(files.begin(), files.end(), [](const auto& x, const auto& y) { return x.name < y.name; });
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].name, "a.sqlite");
  EXPECT_EQ(files[0].path, dir.file("a.sqlite"));
  EXPECT_EQ(files[0].sizeBytes, 5);
  EXPECT_EQ(files[1].name, "b.txt");
  EXPECT_LT(files[1].modifiedNanos, files[0].modifiedNanos);
  EXPECT_EQ(files[2].name, "link.sqlite");

  // A missing folder gives an empty list rather than an error.
  EXPECT_TRUE(platform::listRegularFiles(dir.file("missing")).empty());
}

TEST(FileEntries, SameFileSeesThroughLinksAndSpellings) {
  testsupport::TempDir dir;
  write(dir.file("live.sqlite"), "x");
  std::filesystem::create_directory(dir.file("sub"));
  std::filesystem::create_symlink(dir.file("live.sqlite"), dir.file("sub/alias.sqlite"));
  std::filesystem::create_hard_link(dir.file("live.sqlite"), dir.file("hard.sqlite"));
  // sub/up points back at the root, so sub/up/live.sqlite reaches the same file through a
  // directory link.
  std::filesystem::create_directory_symlink(dir.path(), dir.file("sub/up"));
  struct Case {
    std::string other;
    bool same;
  };
  const Case cases[] = {
      {dir.file("live.sqlite"), true},   {dir.file("sub/../live.sqlite"), true},
      {dir.file("./live.sqlite"), true}, {dir.file("sub/alias.sqlite"), true},
      {dir.file("hard.sqlite"), true},   {dir.file("sub/up/live.sqlite"), true},
      {dir.file("other.sqlite"), false}, {"", false},
  };
  // Symlinks, hard links and different spellings of the path all count as the same file; an empty
  // path never matches.
  for (const auto& c : cases)
    EXPECT_EQ(platform::sameFile(c.other, dir.file("live.sqlite")), c.same) << c.other;
  // Neither exists yet: compared by where they would be.
  EXPECT_TRUE(platform::sameFile(dir.file("new.sqlite-wal"), dir.file("sub/up/new.sqlite-wal")));
  // Two missing files in the same folder with different names are different.
  EXPECT_FALSE(platform::sameFile(dir.file("new.sqlite-wal"), dir.file("new.sqlite-shm")));
}

TEST(FileEntries, RemoveFileAndSize) {
  testsupport::TempDir dir;
  write(dir.file("f"), "abc");
  EXPECT_EQ(platform::fileSize(dir.file("f")), 3);
  EXPECT_TRUE(platform::removeFile(dir.file("f")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("f")));
  EXPECT_EQ(platform::fileSize(dir.file("f")), std::nullopt);
  // Removing a file that is already absent still reports success.
  EXPECT_TRUE(platform::removeFile(dir.file("f")));  // already gone
}

}  // namespace
