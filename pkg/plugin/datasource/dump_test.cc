// The dump files: whole replacement, nothing at the path followed or waited
// on, modes kept.
#include "pkg/plugin/datasource/dump.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pkg/plugin/datasource/scratch_dir_test_util.h"

namespace plugin {
namespace {

using DumpTest = ScratchDir;

mode_t currentUmask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// entries lists the scratch directory: no temporary file may stay behind.
std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(DumpTest, NewDumpHasMode0644AnExistingOneKeepsItsMode) {
  ASSERT_TRUE(writeDump(kEventDump, "first").Ok());
  struct stat st {};
  ASSERT_EQ(0, ::stat(kEventDump, &st));
  EXPECT_EQ(0644 & ~currentUmask(), st.st_mode & 07777);
  ASSERT_EQ(0, ::chmod(kEventDump, 0600));
  ASSERT_TRUE(writeDump(kEventDump, "second").Ok());
  ASSERT_EQ(0, ::stat(kEventDump, &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ("second", readFile(kEventDump).value_or("<missing>"));
  EXPECT_EQ(std::vector<std::string>{kEventDump}, entries(dir_));
}

// Readers see one writer's dump whole while several write at once.
TEST_F(DumpTest, ConcurrentWritersAndReadersAlwaysSeeOneWholeDump) {
  const std::string a(1 << 20, 'a');
  const std::string b(1 << 19, 'b');
  ASSERT_TRUE(writeDump(kRawReplyDump, a).Ok());
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::thread reader([&] {
    while (!stop.load()) {
      const std::string got = readFile(kRawReplyDump).value_or("");
      if (got != a && got != b) ++mixed;
    }
  });
  for (int round = 0; round < 20; ++round) {
    std::thread ta([&] { writeDump(kRawReplyDump, a).IgnoreError(); });
    std::thread tb([&] { writeDump(kRawReplyDump, b).IgnoreError(); });
    ta.join();
    tb.join();
  }
  stop = true;
  reader.join();
  EXPECT_EQ(0, mixed.load());
  EXPECT_EQ(std::vector<std::string>{kRawReplyDump}, entries(dir_));
}

// waitForWaiting returns once n writers of name wait for their turn (false
// after ten seconds).
bool waitForWaiting(const char* name, int n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (dumpWritersWaiting(name) != n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Writers that come while the dump is being written wait; only the newest of
// them writes next, and all of them return once its text is in place. A
// write that throws passes the turn on all the same.
TEST_F(DumpTest, WritersTakeTurnsAndOnlyTheNewestWaitingOneWrites) {
  for (const bool firstThrows : {false, true}) {
    SCOPED_TRACE(firstThrows ? "the first write throws" : "the first write ends");
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::vector<std::string> ran;
    std::atomic<bool> firstStarted{false};
    std::thread first([&] {
      try {
        writeInTurn(kRawReplyDump, [&] {
          firstStarted = true;
          std::unique_lock<std::mutex> hold(mu);
          cv.wait(hold, [&] { return release; });
          ran.push_back("first");
          if (firstThrows) throw std::runtime_error("broke off");
        });
      } catch (const std::runtime_error&) {
      }
    });
    while (!firstStarted) std::this_thread::yield();
    std::vector<std::thread> later;
    std::string onDisk[3];
    bool wrote[3] = {};
    for (int i = 0; i < 3; ++i) {
      later.emplace_back([&, i] {
        const std::string text(static_cast<std::size_t>(1000 * (i + 1)), static_cast<char>('a' + i));
        wrote[i] = writeInTurn(kRawReplyDump, [&] {
          {
            std::lock_guard<std::mutex> hold(mu);
            ran.push_back(text.substr(0, 1));
          }
          dumpFile f(kRawReplyDump);
          f.Write(text);
          EXPECT_TRUE(f.Close().Ok());
        });
        onDisk[i] = readFile(kRawReplyDump).value_or("<missing>");
      });
      ASSERT_TRUE(waitForWaiting(kRawReplyDump, i + 1));
    }
    {
      std::lock_guard<std::mutex> hold(mu);
      release = true;
    }
    cv.notify_all();
    first.join();
    for (std::thread& t : later) t.join();
    EXPECT_EQ((std::vector<std::string>{"first", "c"}), ran);
    EXPECT_FALSE(wrote[0]);
    EXPECT_FALSE(wrote[1]);
    EXPECT_TRUE(wrote[2]);
    for (const std::string& got : onDisk) EXPECT_EQ(std::string(3000, 'c'), got);
    EXPECT_EQ(0, dumpWritersWaiting(kRawReplyDump));
  }
  // With nobody writing, a writer writes at once.
  EXPECT_TRUE(writeDump(kRawReplyDump, "alone").Ok());
  EXPECT_EQ("alone", readFile(kRawReplyDump).value_or("<missing>"));
}

// Whatever is at the path that is not a regular file is left as it is, and
// no query waits on it.
TEST_F(DumpTest, NothingButARegularFileAtThePathIsTouched) {
  std::ofstream("victim") << "precious";
  ASSERT_EQ(0, ::symlink("victim", kRawReplyDump));
  EXPECT_FALSE(writeDump(kRawReplyDump, "dump").Ok());
  EXPECT_EQ("precious", readFile("victim").value_or("<missing>"));
  char target[64] = {};
  ASSERT_EQ(6, ::readlink(kRawReplyDump, target, sizeof target - 1));
  EXPECT_STREQ("victim", target);

  // A named pipe: no reader ever comes, and the write must not wait for one.
  ASSERT_EQ(0, ::mkfifo(kEventDump, 0644));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(writeDump(kEventDump, "dump").Ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  struct stat st {};
  ASSERT_EQ(0, ::lstat(kEventDump, &st));
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  ASSERT_EQ(0, ::unlink(kEventDump));
  ASSERT_EQ(0, ::mkdir(kEventDump, 0755));
  EXPECT_FALSE(writeDump(kEventDump, "dump").Ok());
  ASSERT_EQ(0, ::lstat(kEventDump, &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ((std::vector<std::string>{kRawReplyDump, kEventDump, "victim"}), entries(dir_));
}

// A write that breaks off (here at a file size limit: EFBIG, not a signal)
// leaves the previous dump whole and no temporary file.
TEST_F(DumpTest, AWriteThatBreaksOffKeepsThePreviousDump) {
  ASSERT_TRUE(writeDump(kRawReplyDump, "previous").Ok());
  struct rlimit saved {};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &saved));
  void (*previous)(int) = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = saved;
  limited.rlim_cur = 8192;
  ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &limited));
  dumpFile f(kRawReplyDump);
  f.Write(std::string(6000, 'b'));
  f.Write(std::string(6000, 'b'));
  const sdk::Error err = f.Close();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);

  EXPECT_FALSE(err.Ok());
  EXPECT_NE(std::string::npos, err.Message().find("File too large")) << err.Message();
  EXPECT_EQ("previous", readFile(kRawReplyDump).value_or("<missing>"));
  EXPECT_EQ(std::vector<std::string>{kRawReplyDump}, entries(dir_));
}

// A writer killed in the middle of a dump leaves no file: the bytes were in
// an unnamed file. Temporary files named by a dead writer (file systems
// without unnamed files) are removed at the next start; those of live
// processes are left alone.
TEST_F(DumpTest, AWriterKilledMidDumpLeavesNothingTheNextStartKeeps) {
  ASSERT_TRUE(writeDump(kRawReplyDump, "whole").Ok());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dumpFile f(kRawReplyDump);
    f.Write(std::string(1 << 20, 'p'));
    ::raise(SIGKILL);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(std::vector<std::string>{kRawReplyDump}, entries(dir_));
  EXPECT_EQ("whole", readFile(kRawReplyDump).value_or("<missing>"));

  const std::string dead = std::string(kRawReplyDump) + ".tmp-" + std::to_string(child) + "-0";
  const std::string deadEvents = std::string(kEventDump) + ".tmp-" + std::to_string(child) + "-7";
  const std::string live = std::string(kRawReplyDump) + ".tmp-" + std::to_string(::getppid()) + "-1";
  const std::string own = std::string(kEventDump) + ".tmp-" + std::to_string(::getpid()) + "-2";
  const std::string other = std::string(kRawReplyDump) + ".tmp-notapid";
  for (const std::string& name : {dead, deadEvents, live, own, other}) {
    std::ofstream(name) << "partial";
  }
  const std::string deadDir = std::string(kEventDump) + ".tmp-" + std::to_string(child) + "-3";
  ASSERT_EQ(0, ::mkdir(deadDir.c_str(), 0755));
  EXPECT_EQ(2, RemoveStaleDumpFiles());
  std::vector<std::string> want{kRawReplyDump, deadDir, live, own, other};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(want, entries(dir_));
}

}  // namespace
}  // namespace plugin
