/*
 * Tests the two halves of file logging apart from the logger. The queue half hands lines to a sink
 * on its own thread, and a gate in the sink lets the tests fix what is still waiting when they
 * fill the queue or shut it down. The daily file half is called directly with chosen times, so
 * changes of day need no waiting.
 */
#include "lib/log/writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <latch>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"

namespace kv::log {
namespace {

using namespace std::chrono;

// A sink that holds the writer thread inside the first line until released,
// so that the test decides what is still queued.
struct GatedSink {
    // Counted down by the first line only, which tells the test that the writer thread has taken
    // that line off the queue.
    std::latch entered{1};
    std::binary_semaphore gate{0};
    std::mutex mutex;
    std::vector<std::string> lines;

    // The returned function points to this object, so the object must be declared before the
    // writer and outlive it.
    NonBlockingWriter::Sink sink() {
        return [this](const QueuedLine& l) {
            bool first = false;
            {
                // The lock ends before the wait at the gate; otherwise written would block for as
                // long as the gate is closed.
                std::lock_guard g(mutex);
                first = lines.empty();
                lines.push_back(l.text);
            }
            if (first) {
                entered.count_down();
                gate.acquire();
            }
        };
    }
    std::vector<std::string> written() {
        std::lock_guard g(mutex);
        return lines;
    }
};

// The sink reads only the text, so any time will do.
QueuedLine line(const std::string& text) {
    return QueuedLine{system_clock::time_point{}, text};
}

TEST(NonBlockingWriter, AFullQueueDropsTheNewLineAndTheCallerGoesOn) {
    GatedSink s;
    NonBlockingWriter w(s.sink(), 4);
    ASSERT_TRUE(w.try_send(line("l0")));
    s.entered.wait();  // l0 is being written; the queue is empty again
    // With l0 taken out, l1 to l4 fill the four places, so l5 and l6 are refused and counted as
    // two drops.
    for (int i = 1; i <= 4; ++i) EXPECT_TRUE(w.try_send(line("l" + std::to_string(i))));
    EXPECT_FALSE(w.try_send(line("l5")));
    EXPECT_FALSE(w.try_send(line("l6")));
    EXPECT_EQ(w.dropped(), 2u);
    // The gate must open before shutdown, which waits for a thread that is still held in the sink.
    s.gate.release();
    w.shutdown();
    EXPECT_EQ(s.written(), (std::vector<std::string>{"l0", "l1", "l2", "l3", "l4"}));
}

TEST(NonBlockingWriter, ShutdownWritesEveryQueuedLineBeforeItReturns) {
    GatedSink s;
    // The large capacity leaves room for the late lines below, so that a refusal there signals
    // shutdown and not a full queue.
    NonBlockingWriter w(s.sink(), 100'000);
    std::vector<std::string> sent{"first"};
    ASSERT_TRUE(w.try_send(line("first")));
    s.entered.wait();
    for (int i = 0; i < 5000; ++i) {
        sent.push_back("line " + std::to_string(i));
        ASSERT_TRUE(w.try_send(line(sent.back())));
    }
    // Runs on its own thread because shutdown cannot return while the gate is closed.
    std::thread stopper([&] { w.shutdown(); });
    // Once shutdown has begun new lines are refused; everything accepted
    // before must still reach the sink.
    for (int i = 0;; ++i) {
        const std::string t = "late " + std::to_string(i);
        if (!w.try_send(line(t))) break;
        sent.push_back(t);
        std::this_thread::yield();
    }
    s.gate.release();
    stopper.join();
    // Compares order as well as content: accepted lines reach the sink in the order they were
    // sent.
    EXPECT_EQ(s.written(), sent);
    EXPECT_FALSE(w.try_send(line("after")));
}

// The last microsecond of the 15th; adding one more gives midnight of the 16th.
const system_clock::time_point kBeforeMidnight = sys_days{year{2026} / January / 15} + hours{23} +
                                                 minutes{59} + seconds{59} + microseconds{999'999};

TEST(DailyFileWriter, SwitchesToTheNextUtcDayAtTheFirstLineAfterMidnight) {
    test::TempDir dir;
    auto w = DailyFileWriter::open(dir.path(), "kestrovan.log", kBeforeMidnight - hours{1});
    ASSERT_TRUE(w.has_value()) << w.error();
    EXPECT_EQ(w->current_path(), dir / "kestrovan.log.2026-01-15");
    w->write({kBeforeMidnight, "last of the 15th"});
    w->write({kBeforeMidnight + microseconds{1}, "first of the 16th"});
    w->write({kBeforeMidnight + hours{2}, "later on the 16th"});
    EXPECT_EQ(w->current_path(), dir / "kestrovan.log.2026-01-16");
    EXPECT_EQ(test::read_file(dir / "kestrovan.log.2026-01-15"), "last of the 15th\n");
    EXPECT_EQ(test::read_file(dir / "kestrovan.log.2026-01-16"),
              "first of the 16th\nlater on the 16th\n");
}

TEST(DailyFileWriter, AppendsToTheDaysFileAndCreatesItPrivate) {
    test::TempDir dir;
    test::write_file(dir / "kestrovan.log.2026-01-15", "earlier run\n");
    {
        // The block closes the writer before the file is read.
        auto w = DailyFileWriter::open(dir.path(), "kestrovan.log", kBeforeMidnight);
        ASSERT_TRUE(w.has_value());
        w->write({kBeforeMidnight, "this run"});
    }
    EXPECT_EQ(test::read_file(dir / "kestrovan.log.2026-01-15"), "earlier run\nthis run\n");

    // This is 00:59:59.999999 on the 16th, a day without a file. The mode is checked there because
    // the file of the 15th was made by the test, not by the writer.
    auto w = DailyFileWriter::open(dir.path(), "kestrovan.log", kBeforeMidnight + hours{1});
    ASSERT_TRUE(w.has_value());
    struct stat st {};
    ASSERT_EQ(::stat((dir / "kestrovan.log.2026-01-16").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DailyFileWriter, KeepsThePreviousFileWhenTheNextDaysCannotBeOpened) {
    test::TempDir dir;
    // A folder with the next day's file name makes opening that file fail, even for root, whom
    // file permissions would not stop.
    std::filesystem::create_directory(dir / "kestrovan.log.2026-01-16");
    auto w = DailyFileWriter::open(dir.path(), "kestrovan.log", kBeforeMidnight);
    ASSERT_TRUE(w.has_value());
    w->write({kBeforeMidnight + seconds{1}, "still written"});
    EXPECT_EQ(test::read_file(dir / "kestrovan.log.2026-01-15"), "still written\n");
}

TEST(DailyFileWriter, OpenFailsWithTheFileAndTheSystemError) {
    test::TempDir dir;
    // The writer does not create its folder, so opening fails with ENOENT, which is 2.
    auto w = DailyFileWriter::open(dir / "missing", "kestrovan.log", kBeforeMidnight);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error(), "failed to create initial log file " +
                             (dir / "missing" / "kestrovan.log.2026-01-15").string() +
                             ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kv::log
