/*
 * Exercises write_text_file and write_obstacle on a real file system, in a fresh folder for each
 * test. A regular file with a single name is replaced by a new one, while hard-linked files, FIFOs
 * and devices are written in place, and symbolic links are followed to what they name. The tests
 * tell these cases apart by inode, file type and mode, and use entries() to show that no temporary
 * file stays behind.
 */
#include "utilities/file_write.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "support/internal_error.hpp"

namespace lomvar {
namespace {

using testing_support::internal_error_message;

// The two prefixes differ, so an expected error text also shows whether opening or writing failed.
constexpr FileMessages kMessages{.open = "Cannot open", .write = "Could not write"};

class FileWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template must be a writable array
    // and not a pointer to a literal.
    char name[] = "/tmp/lomvar-file-write-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    folder_ = name;
  }
  // remove_all deletes symbolic links without following them, so loops and dangling links are
  // removed as well.
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string at(const std::string& name) const { return folder_ + "/" + name; }

  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // lstat describes a link itself, where stat would describe its target and S_ISLNK could not
  // hold. The keyword struct is needed because stat also names a function.
  static struct stat info_of(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
  }

  // The names in the folder: no temporary file may be left behind.
  std::set<std::string> entries() const {
    // Directory iteration has no fixed order; a set makes the comparison independent of it.
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  std::string folder_;
};

TEST_F(FileWrite, ALinkIsFollowedAndStaysALinkToTheReplacedFile) {
  std::filesystem::create_directory(at("real"));
  // The temporary stream closes at the end of the statement, so the content is in the file before
  // the write under test. It is longer than "new", so a leftover tail would show.
  std::ofstream(at("real/target.txt")) << "old and longer content";
  ::chmod(at("real/target.txt").c_str(), 0604);
  // A relative link through a second, absolute one.
  std::filesystem::create_symlink("real/target.txt", at("relative"));
  // The chain is absolute, relative, real/target.txt. The relative target counts from the folder
  // that holds the link, not from the working directory.
  std::filesystem::create_symlink(at("relative"), at("absolute"));
  write_text_file(at("absolute"), "new", kMessages);
  EXPECT_TRUE(S_ISLNK(info_of(at("absolute")).st_mode));
  EXPECT_TRUE(S_ISLNK(info_of(at("relative")).st_mode));
  EXPECT_EQ(read(at("real/target.txt")), "new");
  // The mask drops the file type bits of st_mode and keeps the permission bits.
  EXPECT_EQ(info_of(at("real/target.txt")).st_mode & 07777, 0604u);
  EXPECT_EQ(entries(), (std::set<std::string>{"absolute", "real", "relative"}));
  EXPECT_EQ(std::filesystem::directory_iterator(at("real"))->path().filename(), "target.txt");

  // A dangling link makes the file it names.
  std::filesystem::create_symlink("real/made.txt", at("dangling"));
  write_text_file(at("dangling"), "made", kMessages);
  EXPECT_TRUE(S_ISLNK(info_of(at("dangling")).st_mode));
  EXPECT_EQ(read(at("real/made.txt")), "made");

  // A loop of links is refused like any open of it.
  std::filesystem::create_symlink(at("loop-b"), at("loop-a"));
  std::filesystem::create_symlink(at("loop-a"), at("loop-b"));
  EXPECT_EQ(internal_error_message([&] { write_text_file(at("loop-a"), "x", kMessages); }),
            "Cannot open: Too many levels of symbolic links (os error 40)");
}

TEST_F(FileWrite, AHardLinkedFileIsWrittenInPlaceAndKeepsSharingItsContent) {
  std::ofstream(at("first")) << "an old content longer than the new one";
  std::filesystem::create_hard_link(at("first"), at("second"));
  // Both names share this inode. Replacing "second" by a new file would leave "first" with the old
  // content and a link count of 1.
  const ino_t inode = info_of(at("first")).st_ino;
  write_text_file(at("second"), "short", kMessages);
  EXPECT_EQ(read(at("first")), "short");
  EXPECT_EQ(read(at("second")), "short");
  EXPECT_EQ(info_of(at("first")).st_ino, inode);
  EXPECT_EQ(info_of(at("second")).st_nlink, 2u);
  EXPECT_EQ(entries(), (std::set<std::string>{"first", "second"}));
}

TEST_F(FileWrite, ASingleFileIsReplacedByANewOneWithItsMode) {
  std::ofstream(at("out")) << "old";
  ::chmod(at("out").c_str(), 0751);
  const ino_t inode = info_of(at("out")).st_ino;
  write_text_file(at("out"), "new text", kMessages);
  EXPECT_EQ(read(at("out")), "new text");
  // A freed inode number can be handed out again, so the numbers are sure to differ only if the
  // new file exists before the old one goes.
  EXPECT_NE(info_of(at("out")).st_ino, inode);  // replaced, not rewritten
  EXPECT_EQ(info_of(at("out")).st_mode & 07777, 0751u);
  EXPECT_EQ(entries(), std::set<std::string>{"out"});
}

TEST_F(FileWrite, AFifoIsWrittenInPlaceForItsReader) {
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  std::string received;
  // Opening a FIFO blocks until its other end is opened too, so reading needs its own thread. The
  // reader ends when the writer closes, and the join makes `received` readable here.
  std::thread reader([&] { received = read(at("fifo")); });
  write_text_file(at("fifo"), "through the pipe", kMessages);
  reader.join();
  EXPECT_EQ(received, "through the pipe");
  EXPECT_TRUE(S_ISFIFO(info_of(at("fifo")).st_mode));
  EXPECT_EQ(entries(), std::set<std::string>{"fifo"});
}

TEST_F(FileWrite, TheLongestValidNameWorks) {
  // 255 bytes is the usual Linux limit for one name, so a temporary name made by lengthening the
  // target's name would not fit. The first write creates the file, the second replaces it.
  const std::string name(255, 'n');
  write_text_file(at(name), "first", kMessages);
  write_text_file(at(name), "second", kMessages);
  EXPECT_EQ(read(at(name)), "second");
  EXPECT_EQ(entries(), std::set<std::string>{name});
  EXPECT_EQ(write_obstacle(at(name)), 0);
  EXPECT_EQ(internal_error_message([&] { write_text_file(at(name + "n"), "x", kMessages); }),
            "Cannot open: File name too long (os error 36)");
}

TEST_F(FileWrite, ObstaclesAreTheErrorsTheWriteWouldMeet) {
  std::filesystem::create_directory(at("folder"));
  std::ofstream(at("file")) << "x";
  const struct {
    std::string path;
    int obstacle;
  } cases[] = {
      {at("new.txt"), 0},
      {at("file"), 0},
      {at("folder"), EISDIR},
      {at("missing/new.txt"), ENOENT},
      {at("file/new.txt"), ENOTDIR},
      {at(std::string(256, 'x')), ENAMETOOLONG},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_obstacle(c.path), c.obstacle) << c.path;
    // Paths without an obstacle are not written, so the last check shows that write_obstacle
    // itself leaves an existing file's content alone.
    if (c.obstacle != 0) {
      EXPECT_EQ(internal_error_message([&] { write_text_file(c.path, "x", kMessages); }),
                "Cannot open: " + os_error_text(c.obstacle))
          << c.path;
    }
  }
  EXPECT_EQ(read(at("file")), "x");
}

// Device nodes of our own (the full and the null device), so that a regression could
// only ever replace a node in the test's folder, never the machine's /dev.
TEST_F(FileWrite, DevicesAreWrittenInPlace) {
  if (::mknod(at("full").c_str(), S_IFCHR | 0666, ::makedev(1, 7)) != 0 ||
      ::mknod(at("null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
    GTEST_SKIP() << "cannot make device nodes here (needs root): " << os_error_text(errno);
  }
  // On a nodev mount mknod can succeed while opening the node fails, so the open is tried before
  // the real checks.
  const int probe = ::open(at("null").c_str(), O_WRONLY);
  if (probe < 0) GTEST_SKIP() << "device nodes cannot be opened here (a nodev mount)";
  ::close(probe);
  write_text_file(at("null"), "discarded", kMessages);
  // The full device can be opened but refuses data, so the failure carries the write prefix.
  EXPECT_EQ(internal_error_message([&] { write_text_file(at("full"), "x", kMessages); }),
            "Could not write: No space left on device (os error 28)");
  EXPECT_TRUE(S_ISCHR(info_of(at("null")).st_mode));
  EXPECT_TRUE(S_ISCHR(info_of(at("full")).st_mode));
  EXPECT_EQ(entries(), (std::set<std::string>{"full", "null"}));
}

}  // namespace
}  // namespace lomvar
