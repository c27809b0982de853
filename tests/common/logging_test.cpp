#include "halvoran/common/logging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/chrono.h>

#include "qtx_common/clock.hpp"

#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace libhalvoran::common;
using qtx_common::log::Level;
using qtx_common::log::Record;
using Clock = std::chrono::system_clock;
using test_support::read_file;
using test_support::run_in_child;
using test_support::TempHomeTest;
using test_support::write_file;

Clock::time_point utc(int y, unsigned m, unsigned d, int h, int mi, int s, int us = 0) {
    using namespace std::chrono;
    return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
           microseconds{us};
}

struct FakeClock {
    std::atomic<Clock::rep> ticks{0};
    void set(Clock::time_point t) { ticks.store(t.time_since_epoch().count()); }
    std::function<Clock::time_point()> fn() {
        return [this] { return Clock::time_point(Clock::duration(ticks.load())); };
    }
};

Record record(std::string_view message, Level level = Level::Info) {
    return Record{level, "libhalvoran::ipc", message, {"src/ipc/listener.cpp", 42}};
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// "level;module=level,module=level".
std::string describe(const LevelSpec& spec) {
    std::string out = lower(qtx_common::log::level_name(spec.level));
    for (std::size_t i = 0; i < spec.modules.size(); ++i)
        out += (i == 0 ? ";" : ",") + spec.modules[i].module + "=" +
               lower(qtx_common::log::level_name(spec.modules[i].level));
    return out;
}

class EnvVar {
public:
    explicit EnvVar(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) saved_ = v;
    }
    ~EnvVar() {
        if (saved_)
            ::setenv(name_, saved_->c_str(), 1);
        else
            ::unsetenv(name_);
        ::tzset();
    }
    void set(const char* value) {
        ::setenv(name_, value, 1);
        ::tzset();
    }

private:
    const char* name_;
    std::optional<std::string> saved_;
};

// ---------------------------------------------------------------------------------------
// Level specification

struct SpecCase {
    std::string_view text;
    std::optional<std::string_view> expected;  // none: invalid
};

const SpecCase kSpecs[] = {
    {"debug", "debug"},
    {"TRACE", "trace"},
    {"off", "off"},
    {"error,debug", "debug"},
    {"warn,libhalvoran::ipc=trace", "warn;libhalvoran::ipc=trace"},
    {" info , a::b = Debug ,", "info;a::b=debug"},
    {"a::b=debug", "off;a::b=debug"},
    {"a=info,b=warn,a=error", "off;b=warn,a=error"},
    {"x_1::Y2::z=warn", "off;x_1::Y2::z=warn"},
    {"", std::nullopt},
    {" , ", std::nullopt},
    {"verbose", std::nullopt},
    {"debug,bogus", std::nullopt},
    {"libhalvoran::ipc", std::nullopt},
    {"a::b=", std::nullopt},
    {"=debug", std::nullopt},
    {"a:b=debug", std::nullopt},
    {"a::=debug", std::nullopt},
    {"::a=debug", std::nullopt},
    {"a b=debug", std::nullopt},
    {"a=b=debug", std::nullopt},
    {"debug,a::b=loud", std::nullopt},
};

TEST(LevelSpecTest, ParsesEntriesAndRefusesAnyInvalidOne) {
    for (const auto& c : kSpecs) {
        const auto spec = parse_level_spec(c.text);
        ASSERT_EQ(spec.has_value(), c.expected.has_value()) << "'" << c.text << "'";
        if (spec) {
            EXPECT_EQ(describe(*spec), *c.expected) << "'" << c.text << "'";
        }
    }
}

TEST(LevelSpecTest, DefaultIsDebugWithTheNetworkModulesAtWarn) {
    const LevelSpec spec = default_level_spec();
    EXPECT_EQ(describe(spec),
              "debug;libhalvoran::http=warn,libhalvoran::tls=warn,libhalvoran::rtc=warn,"
              "libhalvoran::rtc::sctp=warn");
    EXPECT_EQ(spec.max_level(), Level::Debug);
}

TEST(LevelSpecTest, LongestCoveringModuleDecides) {
    const auto spec = parse_level_spec("info,a=warn,a::b=trace,a::b::c=error");
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->max_level(), Level::Trace);
    const std::pair<std::string_view, Level> cases[] = {
        {"a", Level::Warn},           {"a::x", Level::Warn},     {"a::b", Level::Trace},
        {"a::b::d", Level::Trace},    {"a::b::c", Level::Error}, {"a::b::c::e", Level::Error},
        {"a::bc", Level::Warn},       {"ab", Level::Info},       {"", Level::Info},
        {"libhalvoran", Level::Info},
    };
    for (const auto& [target, level] : cases)
        EXPECT_EQ(spec->level_for(target), level) << target;
}

// ---------------------------------------------------------------------------------------
// Line format

struct LineCase {
    const char* tz;
    Clock::time_point when;
    Record rec;
    std::string_view expected;
};

TEST(LogLineTest, ExactFormatInLocalTime) {
    const auto t = utc(2024, 5, 1, 9, 30, 12, 123456);
    const LineCase cases[] = {
        {"UTC0",
         t,
         {Level::Info, "x", "hello", {"src/ipc/x.cpp", 42}},
         "[2024-05-01 09:30:12.123456 +00:00] INFO [src/ipc/x.cpp:42] hello\n"},
        {"<+0530>-5:30",
         t,
         {Level::Error, "x", "e", {"a.cpp", 1}},
         "[2024-05-01 15:00:12.123456 +05:30] ERROR [a.cpp:1] e\n"},
        {"<-03>3",
         t,
         {Level::Warn, "x", "w", {"a.cpp", 7}},
         "[2024-05-01 06:30:12.123456 -03:00] WARN [a.cpp:7] w\n"},
        // Local midnight is another date than UTC's.
        {"<+02>-2",
         utc(2024, 12, 31, 22, 0, 0, 7),
         {Level::Debug, "x", "d", {"b.cpp", 9}},
         "[2025-01-01 00:00:00.000007 +02:00] DEBUG [b.cpp:9] d\n"},
        {"UTC0",
         t,
         {Level::Trace, "x", "two\nlines", {nullptr, 0}},
         "[2024-05-01 09:30:12.123456 +00:00] TRACE [<unnamed>:0] two\nlines\n"},
        {"UTC0",
         t,
         {Level::Info, "x", "", {"c.cpp", 3}},
         "[2024-05-01 09:30:12.123456 +00:00] INFO [c.cpp:3] \n"},
    };
    EnvVar tz("TZ");
    for (const auto& c : cases) {
        tz.set(c.tz);
        EXPECT_EQ(format_log_line(c.when, c.rec), c.expected) << c.tz;
    }
}

TEST(LogLineTest, BaseNameIsTheStemOfTheProgramPath) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/usr/local/bin/service", "service"},
        {"service", "service"},
        {"./tools/helper.bin", "helper"},
        {"a.tar.gz", "a.tar"},
        {"", "fallback"},
        {"/opt/dir/", "fallback"},
    };
    for (const auto& [argv0, base] : cases)
        EXPECT_EQ(log_base_name(argv0, "fallback"), base) << argv0;
}

// ---------------------------------------------------------------------------------------
// Files, rotation and clean-up

class LogFileTest : public TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        tz_.set("<+02>-2");
        dir_ = home_ + "/logs";
        fs::create_directories(dir_);
        // The base fixture gives the real clock back.
        qtx_common::clock::testing::set_system(clock_.fn());
    }

    std::unique_ptr<RotatingLogFile> open_file(std::string base = "service") {
        auto file = RotatingLogFile::open(dir_, std::move(base));
        EXPECT_TRUE(file.ok()) << (file.ok() ? "" : file.error().message);
        return file.ok() ? std::move(file.value()) : nullptr;
    }

    std::set<std::string> files() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_))
            out.insert(e.path().filename().string());
        return out;
    }

    std::string contents(std::string_view name) const {
        return read_file(dir_ + "/" + std::string(name));
    }

    void make_rotated(std::string_view name, std::string_view data = "old\n") {
        write_file(dir_ + "/" + std::string(name), data);
    }

    // The messages of a file's lines, in order.
    std::vector<std::string> messages(std::string_view name) const {
        std::vector<std::string> out;
        std::istringstream in(contents(name));
        for (std::string line; std::getline(in, line);) {
            const auto at = line.find(":42] ");
            out.push_back(at == std::string::npos ? line : line.substr(at + 5));
        }
        return out;
    }

    EnvVar tz_{"TZ"};
    FakeClock clock_;
    std::string dir_;
};

TEST_F(LogFileTest, WritesEachRecordToTheCurrentFile) {
    clock_.set(utc(2024, 5, 1, 7, 0, 0));
    auto file = open_file();
    ASSERT_TRUE(file);
    EXPECT_EQ(file->current_name(), "service_rCURRENT.log");
    EXPECT_EQ(files(), std::set<std::string>{"service_rCURRENT.log"});
    EXPECT_EQ(contents("service_rCURRENT.log"), "");

    file->write(record("one"));
    // Written at once: readable before anything else happens.
    EXPECT_EQ(contents("service_rCURRENT.log"),
              "[2024-05-01 09:00:00.000000 +02:00] INFO [src/ipc/listener.cpp:42] one\n");
    clock_.set(utc(2024, 5, 1, 7, 0, 1, 5));
    file->write(record("two", Level::Warn));
    EXPECT_EQ(contents("service_rCURRENT.log"),
              "[2024-05-01 09:00:00.000000 +02:00] INFO [src/ipc/listener.cpp:42] one\n"
              "[2024-05-01 09:00:01.000005 +02:00] WARN [src/ipc/listener.cpp:42] two\n");
}

TEST_F(LogFileTest, RotatesAtTheChangeOfLocalDate) {
    // Begun 2024-05-01 08:15:30 local; local midnight is 22:00 UTC.
    clock_.set(utc(2024, 5, 1, 6, 15, 30));
    auto file = open_file();
    ASSERT_TRUE(file);
    clock_.set(utc(2024, 5, 1, 21, 59, 59, 999999));
    file->write(record("last of the day"));
    EXPECT_EQ(files(), std::set<std::string>{"service_rCURRENT.log"});

    clock_.set(utc(2024, 5, 1, 22, 0, 0));
    file->write(record("first of the next"));
    EXPECT_EQ(files(),
              (std::set<std::string>{"service_rCURRENT.log", "service_r2024-05-01_08-15-30.log"}));
    EXPECT_EQ(
        contents("service_r2024-05-01_08-15-30.log"),
        "[2024-05-01 23:59:59.999999 +02:00] INFO [src/ipc/listener.cpp:42] last of the day\n");
    EXPECT_EQ(contents("service_rCURRENT.log"),
              "[2024-05-02 00:00:00.000000 +02:00] INFO [src/ipc/listener.cpp:42] first of the "
              "next\n");

    // The same date again: no rotation; the next date: named after the new begin time.
    clock_.set(utc(2024, 5, 2, 12, 0, 0));
    file->write(record("later"));
    EXPECT_EQ(files().size(), 2u);
    clock_.set(utc(2024, 5, 3, 1, 0, 0));
    file->write(record("day three"));
    EXPECT_EQ(files(),
              (std::set<std::string>{"service_rCURRENT.log", "service_r2024-05-01_08-15-30.log",
                                     "service_r2024-05-02_00-00-00.log"}));
    EXPECT_NE(contents("service_r2024-05-02_00-00-00.log").find("] later\n"), std::string::npos);
}

TEST_F(LogFileTest, RotatesWhenTheDateDiffersAlsoInAnotherYear) {
    // Local time is UTC+2.
    const auto local = [](int y, unsigned m, unsigned d, int h) {
        return utc(y, m, d, h, 0, 0) - std::chrono::hours(2);
    };
    struct Case {
        Clock::time_point begun;
        Clock::time_point written;
        const char* rotated;  // nullptr: no rotation
    };
    const Case cases[] = {
        // Same month and day, and the same day of the year.
        {local(2025, 3, 1, 10), local(2026, 3, 1, 10), "service_r2025-03-01_10-00-00.log"},
        // The same day of the year across a leap day.
        {local(2024, 3, 1, 10), local(2025, 3, 2, 10), "service_r2024-03-01_10-00-00.log"},
        {local(2024, 12, 31, 23), local(2025, 1, 1, 0), "service_r2024-12-31_23-00-00.log"},
        {local(2025, 3, 1, 0), local(2025, 3, 1, 23), nullptr},
    };
    int index = 0;
    for (const auto& c : cases) {
        const std::string dir = dir_ + "/case" + std::to_string(index++);
        fs::create_directories(dir);
        clock_.set(c.begun);
        auto file = RotatingLogFile::open(dir, "service");
        ASSERT_TRUE(file.ok());
        clock_.set(c.written);
        file.value()->write(record("written"));
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir))
            names.insert(e.path().filename().string());
        std::set<std::string> expected = {"service_rCURRENT.log"};
        if (c.rotated) expected.insert(c.rotated);
        EXPECT_EQ(names, expected) << index;
    }
}

TEST_F(LogFileTest, TakenRotatedNameGetsARestartSuffix) {
    make_rotated("service_r2024-05-01_08-00-00.log", "first\n");
    make_rotated("service_r2024-05-01_08-00-00.restart-1.log", "second\n");
    clock_.set(utc(2024, 5, 1, 6, 0, 0));
    auto file = open_file();
    ASSERT_TRUE(file);
    file->write(record("third"));
    clock_.set(utc(2024, 5, 2, 6, 0, 0));
    file->write(record("next day"));

    EXPECT_EQ(files(),
              (std::set<std::string>{"service_rCURRENT.log", "service_r2024-05-01_08-00-00.log",
                                     "service_r2024-05-01_08-00-00.restart-1.log",
                                     "service_r2024-05-01_08-00-00.restart-2.log"}));
    EXPECT_EQ(contents("service_r2024-05-01_08-00-00.log"), "first\n");
    EXPECT_EQ(contents("service_r2024-05-01_08-00-00.restart-1.log"), "second\n");
    EXPECT_NE(contents("service_r2024-05-01_08-00-00.restart-2.log").find("] third\n"),
              std::string::npos);
}

TEST_F(LogFileTest, CurrentFileOfAnEarlierRunIsRotatedAtStart) {
    const std::string old =
        "[2024-04-30 10:11:12.000001 +02:00] INFO [a.cpp:1] old run\n"
        "[2024-04-30 18:00:00.000000 +02:00] INFO [a.cpp:2] still old\n";
    write_file(dir_ + "/service_rCURRENT.log", old);
    // Files of other bases are not touched.
    make_rotated("service_r2024-04-29_00-00-00.log");
    write_file(dir_ + "/tool_rCURRENT.log",
               "[2024-04-29 00:00:00.000000 +02:00] INFO [a.cpp:1] tool\n");

    clock_.set(utc(2024, 5, 1, 6, 0, 0));
    auto file = open_file();
    ASSERT_TRUE(file);
    EXPECT_EQ(contents("service_r2024-04-30_10-11-12.log"), old);
    EXPECT_EQ(contents("service_rCURRENT.log"), "");

    auto tool = open_file("tool");
    ASSERT_TRUE(tool);
    EXPECT_EQ(files(),
              (std::set<std::string>{"service_rCURRENT.log", "service_r2024-04-29_00-00-00.log",
                                     "service_r2024-04-30_10-11-12.log", "tool_rCURRENT.log",
                                     "tool_r2024-04-29_00-00-00.log"}));
}

TEST_F(LogFileTest, LeftoverWithoutALineIsNamedAfterItsModificationTime) {
    write_file(dir_ + "/service_rCURRENT.log", "");
    // 2024-03-05 14:20:00 local.
    const timespec times[2] = {{0, UTIME_OMIT}, {Clock::to_time_t(utc(2024, 3, 5, 12, 20, 0)), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ + "/service_rCURRENT.log").c_str(), times, 0), 0);
    auto file = open_file();
    ASSERT_TRUE(file);
    EXPECT_EQ(files(),
              (std::set<std::string>{"service_rCURRENT.log", "service_r2024-03-05_14-20-00.log"}));
}

std::string day_name(int day_of_year) {
    const auto t = utc(2024, 1, 1, 0, 0, 0) + std::chrono::hours(24 * (day_of_year - 1));
    return fmt::format("service_r{:%Y-%m-%d}_00-00-00.log", fmt::gmtime(Clock::to_time_t(t)));
}

TEST_F(LogFileTest, KeepsTheNewest31RotatedFilesAlsoOfEarlierRuns) {
    for (int day = 1; day <= 40; ++day)
        make_rotated(day_name(day));
    const std::set<std::string> unrelated = {"other_r2024-01-01_00-00-00.log",
                                             "service_r2024-01-01_00-00-00.txt",
                                             "service_rbogus.log", "notes.txt"};
    for (const auto& name : unrelated)
        make_rotated(name);

    clock_.set(utc(2024, 3, 1, 10, 0, 0));
    auto file = open_file();
    ASSERT_TRUE(file);
    std::set<std::string> expected = unrelated;
    expected.insert("service_rCURRENT.log");
    for (int day = 10; day <= 40; ++day)
        expected.insert(day_name(day));
    EXPECT_EQ(files(), expected);

    // Three rotations later the three oldest have gone.
    for (int day = 2; day <= 4; ++day) {
        clock_.set(utc(2024, 3, static_cast<unsigned>(day), 10, 0, 0));
        file->write(record("tick"));
    }
    for (int day = 10; day <= 12; ++day)
        expected.erase(day_name(day));
    expected.insert({"service_r2024-03-01_12-00-00.log", "service_r2024-03-02_12-00-00.log",
                     "service_r2024-03-03_12-00-00.log"});
    EXPECT_EQ(files(), expected);
}

TEST_F(LogFileTest, RestartNamesCountAsNewerThanThePlainName) {
    for (int day = 2; day <= 31; ++day)
        make_rotated(day_name(day));
    make_rotated("service_r2024-01-01_00-00-00.log");
    make_rotated("service_r2024-01-01_00-00-00.restart-1.log");
    make_rotated("service_r2024-01-01_00-00-00.restart-2.log");
    auto file = open_file();
    ASSERT_TRUE(file);
    const auto names = files();
    EXPECT_EQ(names.size(), 32u);
    EXPECT_FALSE(names.contains("service_r2024-01-01_00-00-00.log"));
    EXPECT_FALSE(names.contains("service_r2024-01-01_00-00-00.restart-1.log"));
    EXPECT_TRUE(names.contains("service_r2024-01-01_00-00-00.restart-2.log"));
}

TEST_F(LogFileTest, LinesFromManyThreadsNeverInterleave) {
    auto file = open_file();
    ASSERT_TRUE(file);
    constexpr int kThreads = 4;
    constexpr int kEach = 250;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string message =
                    fmt::format("thread {} record {} {}", t, i, std::string(100, 'x'));
                file->write(record(message));
            }
        });
    for (auto& th : threads)
        th.join();

    std::istringstream in(contents("service_rCURRENT.log"));
    std::set<std::string> seen;
    std::string line;
    const std::string prefix =
        "[1970-01-01 02:00:00.000000 +02:00] INFO [src/ipc/listener.cpp:42] ";
    while (std::getline(in, line)) {
        ASSERT_TRUE(line.starts_with(prefix)) << line;
        ASSERT_TRUE(line.ends_with(std::string(100, 'x'))) << line;
        seen.insert(line.substr(prefix.size()));
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

// Two opens are two open file descriptions: their locks conflict as two processes' would.
TEST_F(LogFileTest, SecondLoggerAppendsToTheHeldFileAndLeavesItsRotationToTheHolder) {
    const std::string current = "service_rCURRENT.log";
    clock_.set(utc(2024, 5, 1, 6, 0, 0));
    auto holder = open_file();
    ASSERT_TRUE(holder);
    holder->write(record("holder one"));
    auto other = open_file();
    ASSERT_TRUE(other);
    EXPECT_EQ(files(), std::set<std::string>{current}) << "the held file is not rotated";
    other->write(record("other one"));
    holder->write(record("holder two"));
    EXPECT_EQ(messages(current),
              (std::vector<std::string>{"holder one", "other one", "holder two"}));

    // The next day only the holder rotates; the other follows it to the new file.
    clock_.set(utc(2024, 5, 2, 6, 0, 0));
    other->write(record("other, before the holder's rotation"));
    EXPECT_EQ(files(), std::set<std::string>{current});
    holder->write(record("holder, next day"));
    other->write(record("other, next day"));
    EXPECT_EQ(files(), (std::set<std::string>{current, "service_r2024-05-01_08-00-00.log"}));
    EXPECT_EQ(messages("service_r2024-05-01_08-00-00.log"),
              (std::vector<std::string>{"holder one", "other one", "holder two",
                                        "other, before the holder's rotation"}));
    EXPECT_EQ(messages(current), (std::vector<std::string>{"holder, next day", "other, next day"}));

    // With the holder gone, the other takes the file over at the next date and rotates it.
    holder.reset();
    other->write(record("other, alone"));
    EXPECT_EQ(files().size(), 2u);
    clock_.set(utc(2024, 5, 3, 6, 0, 0));
    other->write(record("other, day three"));
    clock_.set(utc(2024, 5, 4, 6, 0, 0));
    other->write(record("other, day four"));
    EXPECT_EQ(files(), (std::set<std::string>{current, "service_r2024-05-01_08-00-00.log",
                                              "service_r2024-05-02_08-00-00.log",
                                              "service_r2024-05-03_08-00-00.log"}));
    EXPECT_EQ(messages("service_r2024-05-02_08-00-00.log"),
              (std::vector<std::string>{"holder, next day", "other, next day", "other, alone"}));
    EXPECT_EQ(messages("service_r2024-05-03_08-00-00.log"),
              std::vector<std::string>{"other, day three"});
    EXPECT_EQ(messages(current), std::vector<std::string>{"other, day four"});
}

TEST_F(LogFileTest, TwoLoggersOfOneFileWriteWholeLines) {
    auto first = open_file();
    auto second = open_file();
    ASSERT_TRUE(first && second);
    constexpr int kEach = 200;
    const std::string filler(16000, 'x');
    auto writer = [&](RotatingLogFile* file, char name) {
        for (int i = 0; i < kEach; ++i)
            file->write(record(fmt::format("{}{} {}", name, i, filler)));
    };
    std::thread a(writer, first.get(), 'a');
    std::thread b(writer, second.get(), 'b');
    a.join();
    b.join();
    const auto lines = messages("service_rCURRENT.log");
    std::set<std::string> seen;
    for (const auto& line : lines) {
        ASSERT_TRUE(line.ends_with(" " + filler)) << line.substr(0, 40);
        seen.insert(line.substr(0, line.find(' ')));
    }
    EXPECT_EQ(lines.size(), 2u * kEach);
    EXPECT_EQ(seen.size(), 2u * kEach);
}

TEST_F(LogFileTest, DirectoryThatIsAPlainFileIsAnError) {
    write_file(home_ + "/plain", "x");
    auto file = RotatingLogFile::open(home_ + "/plain", "service");
    EXPECT_FALSE(file.ok());
}

TEST_F(LogFileTest, SymbolicLinkAsCurrentFileIsNotFollowed) {
    write_file(home_ + "/elsewhere", "keep\n");
    fs::create_symlink(home_ + "/elsewhere", dir_ + "/service_rCURRENT.log");
    auto file = open_file();
    ASSERT_TRUE(file);
    file->write(record("one"));
    EXPECT_EQ(read_file(home_ + "/elsewhere"), "keep\n");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ + "/service_rCURRENT.log")));
}

// ---------------------------------------------------------------------------------------
// Start-up, each in a child process: the logger is process-wide and installed once.

class StartLoggingTest : public TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        ::unsetenv(kLogSpecVariable);
    }

    EnvVar spec_{kLogSpecVariable};
    std::string service_dir() const { return home_ + "/Library/Logs/Halvoran/service"; }

    std::set<std::string> all_paths() const {
        std::set<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(home_))
            out.insert(e.path().string().substr(home_.size()));
        return out;
    }
};

// A child begins as a fresh process would: no sink, everything off.
void fresh_process() {
    qtx_common::log::install(nullptr, Level::Off);
}

struct Emitted {
    Level level;
    const char* target;
    const char* message;
};

const Emitted kEmitted[] = {
    {Level::Trace, "libhalvoran::ipc", "ipc trace"},
    {Level::Debug, "libhalvoran::ipc", "ipc debug"},
    {Level::Info, "libhalvoran::http", "http info"},
    {Level::Warn, "libhalvoran::http", "http warn"},
    {Level::Info, "libhalvoran::rtc::sctp", "sctp info"},
    {Level::Info, "libhalvoran::rtcx", "rtcx info"},
    {Level::Info, "libhalvoran::platform::macos", "platform info"},
};

struct EnvCase {
    const char* value;    // nullptr: unset
    const char* written;  // one letter per kEmitted record: y written, n not
};

const EnvCase kEnvCases[] = {
    {nullptr, "nynynyy"},
    {"trace", "yyyyyyy"},
    {"debug,bogus", "nynynyy"},
    {"\xff", "nynynyy"},
    {"warn,libhalvoran::ipc=trace", "yynynnn"},
    {"libhalvoran::http=info", "nnyynnn"},
};

TEST_F(StartLoggingTest, LevelSpecificationFromTheEnvironment) {
    int index = 0;
    for (const auto& c : kEnvCases) {
        const std::string dir = home_ + "/case" + std::to_string(index++);
        const auto child = run_in_child([&] {
            fresh_process();
            if (c.value)
                ::setenv(kLogSpecVariable, c.value, 1);
            else
                ::unsetenv(kLogSpecVariable);
            test_hooks::set_log_dir(dir);
            if (!start_logging(false, "service", "/usr/bin/service")) return std::string("none");
            for (const auto& e : kEmitted)
                QTX_LOG(e.level, e.target, "{}", e.message);
            return std::string("started");
        });
        ASSERT_TRUE(child.exited);
        ASSERT_EQ(child.output, "started");
        const std::string text = read_file(dir + "/service_rCURRENT.log");
        for (std::size_t i = 0; i < std::size(kEmitted); ++i) {
            const bool written =
                text.find(std::string("] ") + kEmitted[i].message + "\n") != std::string::npos;
            EXPECT_EQ(written, c.written[i] == 'y')
                << (c.value ? c.value : "(unset)") << ": " << kEmitted[i].message;
        }
    }
}

TEST_F(StartLoggingTest, ArgumentsOfDisabledRecordsAreNotEvaluated) {
    struct Case {
        Level level;
        const char* target;
    };
    // Under "warn,libhalvoran::ipc=debug"; y: the argument is evaluated.
    const Case cases[] = {
        {Level::Info, "libhalvoran::platform::macos"},  // n: no entry names it
        {Level::Warn, "libhalvoran::platform::macos"},  // y
        {Level::Debug, "libhalvoran::ipc"},             // y
        {Level::Debug, "libhalvoran::ipc::ipc_auth"},   // y
        {Level::Trace, "libhalvoran::ipc"},             // n
        {Level::Info, "libhalvoran::ipcx"},             // n
    };
    const auto child = run_in_child([&] {
        fresh_process();
        ::setenv(kLogSpecVariable, "warn,libhalvoran::ipc=debug", 1);
        if (!start_logging(false, "service", "service")) return std::string("none");
        std::string evaluated;
        for (const auto& c : cases) {
            int looked_up = 0;
            const auto lookup = [&] {
                ++looked_up;
                return "ann";
            };
            QTX_LOG(c.level, c.target, "Username: {}", lookup());
            evaluated += looked_up == 1 ? 'y' : 'n';
        }
        return evaluated;
    });
    ASSERT_TRUE(child.exited);
    EXPECT_EQ(child.output, "nyyynn");
}

TEST_F(StartLoggingTest, ServiceLogsUnderTheHomeOnceAndAfterRelease) {
    const auto child = run_in_child([&] {
        fresh_process();
        ::unsetenv(kLogSpecVariable);
        auto handle = start_logging(false, "service", "/usr/local/bin/service");
        if (!handle) return std::string("none");
        handle->release();
        const unsigned line = __LINE__ + 1;
        LOG_INFO("libhalvoran::platform::macos", "Username: {}", "ann");
        const bool again = start_logging(false, "service", "/usr/local/bin/service").has_value();
        LOG_DEBUG("libhalvoran::ipc", "after the second start");
        return fmt::format("{} {}", line, again);
    });
    ASSERT_TRUE(child.exited);
    const auto space = child.output.find(' ');
    ASSERT_NE(space, std::string::npos) << child.output;
    EXPECT_EQ(child.output.substr(space + 1), "false");

    EXPECT_EQ(all_paths(),
              (std::set<std::string>{"/Library", "/Library/Logs", "/Library/Logs/Halvoran",
                                     "/Library/Logs/Halvoran/service",
                                     "/Library/Logs/Halvoran/service/"
                                     "service_rCURRENT.log"}));
    std::istringstream in(read_file(service_dir() + "/service_rCURRENT.log"));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    ASSERT_EQ(lines.size(), 2u);
    // "[YYYY-MM-DD HH:MM:SS.ffffff +hh:mm] " is 36 characters.
    ASSERT_GT(lines[0].size(), 36u);
    EXPECT_EQ(lines[0].substr(36), "INFO [tests/common/logging_test.cpp:" +
                                       child.output.substr(0, space) + "] Username: ann");
    EXPECT_TRUE(lines[1].ends_with("] after the second start")) << lines[1];
}

TEST_F(StartLoggingTest, ClockHookCrossesMidnightAndArgv0NamesTheFiles) {
    EnvVar tz("TZ");
    tz.set("UTC0");
    const auto child = run_in_child([&] {
        fresh_process();
        static FakeClock clock;
        clock.set(utc(2024, 5, 1, 23, 0, 0));
        qtx_common::clock::testing::set_system(clock.fn());
        if (!start_logging(false, "service", "/opt/x/helper.bin")) return std::string("none");
        LOG_INFO("libhalvoran::ipc", "before");
        clock.set(utc(2024, 5, 2, 0, 0, 1));
        LOG_INFO("libhalvoran::ipc", "after");
        return std::string("started");
    });
    ASSERT_TRUE(child.exited);
    ASSERT_EQ(child.output, "started");
    EXPECT_NE(read_file(service_dir() + "/helper_r2024-05-01_23-00-00.log").find("] before\n"),
              std::string::npos);
    EXPECT_NE(read_file(service_dir() + "/helper_rCURRENT.log").find("] after\n"),
              std::string::npos);
}

TEST_F(StartLoggingTest, PlainFileInPlaceOfTheLogDirectory) {
    for (const char* plain : {"/Library/Logs/Halvoran", "/Library/Logs/Halvoran/service"}) {
        std::error_code ec;
        fs::remove_all(home_ + "/Library", ec);
        write_file(home_ + plain, "not a directory");
        const auto child = run_in_child([&] {
            fresh_process();
            const bool started = start_logging(false, "service", "service").has_value();
            LOG_ERROR("libhalvoran::platform::macos", "Failed to start ipc_service: {}", "x");
            return fmt::format("{} {}", started,
                               qtx_common::log::enabled(Level::Error, "libhalvoran::ipc"));
        });
        // The process runs on with logging off.
        ASSERT_TRUE(child.exited) << plain;
        EXPECT_EQ(child.output, "false false") << plain;
        for (const auto& path : all_paths())
            EXPECT_FALSE(path.ends_with(".log")) << path;
        EXPECT_EQ(read_file(home_ + plain), "not a directory");
    }
}

}  // namespace

namespace {

struct NotedRecord {
    Level level;
    std::string target;
    std::string message;
    std::string file;
    unsigned line;
};
std::vector<NotedRecord> g_noted;

void noted_sink(const Record& r) {
    g_noted.push_back(
        {r.level, std::string(r.target), std::string(r.message), r.where.file, r.where.line});
}

TEST(NoteErrorTest, DebugLineNamesTheTargetAndTheCallersPlace) {
    g_noted.clear();
    qtx_common::log::install(&noted_sink, Level::Debug);
    const unsigned line = __LINE__ + 1;
    qtx_common::log::note_error("some::module", "Broken pipe (os error 32)");
    qtx_common::log::install(&noted_sink, Level::Info);
    qtx_common::log::note_error("some::module", "not at info");
    qtx_common::log::install(nullptr, Level::Off);

    ASSERT_EQ(g_noted.size(), 1u);
    const auto& r = g_noted[0];
    EXPECT_EQ(r.level, Level::Debug);
    EXPECT_EQ(r.target, "some::module");
    EXPECT_EQ(r.file, "tests/common/logging_test.cpp");
    EXPECT_EQ(r.line, line);
    // The column is that of the call, not a fixed 1.
    const std::string place =
        "Broken pipe (os error 32), some::module:tests/common/logging_test.cpp:" +
        std::to_string(line) + ":";
    ASSERT_TRUE(r.message.starts_with(place)) << r.message;
    const std::string column = r.message.substr(place.size());
    EXPECT_GT(std::stoi(column), 1) << r.message;
}

}  // namespace
