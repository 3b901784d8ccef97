// The C++ face (ravelin/ravelin.hpp) and, beneath it, the C API's listener
// slots: records and results of Channel, the error category, listeners with
// captured state on many channels and across processes, the lifetime of a
// listener's callable when a call outlives close(), slot reuse, and the debug
// functions of the C API as they arrive in "DebugOutput".
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ravelin/ravelin.h"
#include "ravelin/ravelin.hpp"
#include "ravelin/ravelin_c.h"
#include "support/case_at.h"
#include "support/collectors.h"
#include "support/private_shm.h"
#include "support/test_support.h"

namespace {

using namespace ravelin::test;
using namespace std::chrono_literals;
using namespace std::string_literals;

// ---------------------------------------------------------------------------
// Channel

TEST(CppChannel, TextGoesWithItsNulAndBytesAsTheyAre) {
  ravelin::Channel channel(UniqueName("text"));
  ASSERT_TRUE(channel.is_open());

  auto r = channel.write("hello");
  EXPECT_TRUE(r);
  EXPECT_EQ(r.written, 6u);  // the NUL too
  EXPECT_FALSE(r.wrapped);
  EXPECT_EQ(channel.write(std::string("abc")).written, 4u);
  EXPECT_EQ(channel.write(std::string_view("xyz-ignored", 3)).written, 4u);
  const std::string long_text(1000, 'L');  // past the wrapper's stack buffer
  EXPECT_EQ(channel.write(long_text).written, 1001u);

  // Const data, as it comes: nothing is added.
  const std::array<std::byte, 3> bytes{std::byte{1}, std::byte{0}, std::byte{2}};
  EXPECT_EQ(channel.write(std::span<const std::byte>(bytes)).written, 3u);
  const char tail[] = {'t', 'a'};
  EXPECT_EQ(channel.write(tail, sizeof tail).written, 2u);

  std::string got;
  auto rr = channel.read(got);
  ASSERT_TRUE(rr) << rr.error.message();
  EXPECT_FALSE(rr.wrapped);
  EXPECT_EQ(got, "hello\0abc\0xyz\0"s + long_text + "\0\x01\0\x02ta"s);
  EXPECT_EQ(rr.read, got.size());

  // The same channel as the class API's.
  const std::string name = UniqueName("shared");
  ravelin::Channel named(name);
  CTraceObject object(name.c_str());
  char text[] = "from the class API";
  long written = 0;
  int wrapped = 0;
  ASSERT_EQ(object.Write(text, sizeof text, &written, &wrapped), 0);
  ASSERT_TRUE(named.read(got));
  EXPECT_EQ(got, std::string(text, sizeof text));
}

TEST(CppChannel, ResultsOfFailuresAndOverflows) {
  const std::string name = UniqueName("results");
  ravelin::Channel channel(name);
  const std::string too_long(ravelin::kCapacity, 'x');  // no room left for the NUL
  const std::vector<char> whole(ravelin::kCapacity, 'w');

  struct Case {
    const char* what;
    ravelin::WriteResult result;
    ravelin::errc expected;
  };
  const Case cases[] = {
      {"text of the capacity", channel.write(too_long), ravelin::errc::shared_memory},
      {"bytes above the capacity", channel.write(whole.data(), whole.size() + 1),
       ravelin::errc::shared_memory},
      {"null text", channel.write(static_cast<const char*>(nullptr)), ravelin::errc::fail},
      {"null bytes", channel.write(static_cast<const void*>(nullptr), 4), ravelin::errc::fail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.result.error, c.expected);
    EXPECT_EQ(c.result.written, 0u);
  }

  // A whole channel's worth fits; a second one overwrites it undrained.
  auto first = channel.write(whole.data(), whole.size());
  EXPECT_TRUE(first);
  EXPECT_EQ(first.written, ravelin::kCapacity);
  auto second = channel.write("over");
  EXPECT_TRUE(second);
  EXPECT_TRUE(second.wrapped);

  // A buffer smaller than what is held moves nothing.
  char small[4];
  auto rr = channel.read(small, sizeof small);
  EXPECT_EQ(rr.error, ravelin::errc::shared_memory);
  EXPECT_EQ(rr.read, 0u);
  std::string got;
  rr = channel.read(got);
  EXPECT_TRUE(rr);
  EXPECT_TRUE(rr.wrapped);
  EXPECT_EQ(got.size(), ravelin::kCapacity);
  EXPECT_EQ(got.substr(got.size() - 5), "over\0"s);

  ASSERT_TRUE(channel.write("gone"));
  EXPECT_FALSE(channel.clear());
  rr = channel.read(got);
  EXPECT_TRUE(rr);
  EXPECT_EQ(rr.read, 0u);
}

TEST(CppChannel, ObjectsThatAreNotOpenFailWithoutHarm) {
  std::error_code ec;
  ravelin::Channel bad("", ec);
  EXPECT_EQ(ec, ravelin::errc::fail);
  EXPECT_FALSE(bad);
  try {
    ravelin::Channel thrown{std::string_view()};
    ADD_FAILURE() << "no exception for an empty name";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), ravelin::errc::fail);
  }

  ravelin::Channel source(UniqueName("moved"));
  ravelin::Channel target(std::move(source));
  ravelin::Channel defaulted;
  for (ravelin::Channel* c : {&bad, &source, &defaulted}) {
    EXPECT_FALSE(c->is_open());
    EXPECT_EQ(c->write("x").error, ravelin::errc::fail);
    char buffer[8];
    EXPECT_EQ(c->read(buffer, sizeof buffer).error, ravelin::errc::fail);
    EXPECT_EQ(c->clear(), ravelin::errc::fail);
  }
  EXPECT_TRUE(target.write("still open"));
  // Move assignment closes what the target held.
  target = std::move(defaulted);
  EXPECT_FALSE(target.is_open());
}

// ---------------------------------------------------------------------------
// Error category

TEST(ErrorCategory, EveryCodeSaysWhatItMeans) {
  const auto& cat = ravelin::category();
  EXPECT_STREQ(cat.name(), "ravelin");
  const ravelin::errc codes[] = {ravelin::errc::fail, ravelin::errc::out_of_memory,
                                 ravelin::errc::shared_memory, ravelin::errc::clear_no_memory};
  std::vector<std::string> messages;
  for (ravelin::errc e : codes) {
    std::error_code ec = e;
    EXPECT_EQ(&ec.category(), &cat);
    EXPECT_EQ(ec, ravelin::to_error_code(static_cast<int>(e)));
    EXPECT_TRUE(ec) << "every code but success is an error, clear's positive one too";
    EXPECT_EQ(ec.message().rfind("unknown", 0), std::string::npos) << ec.message();
    for (const auto& m : messages) EXPECT_NE(m, ec.message());
    messages.push_back(ec.message());
  }
  // The values are the class API's.
  EXPECT_EQ(static_cast<long>(ravelin::errc::fail), E_FAIL);
  EXPECT_EQ(static_cast<long>(ravelin::errc::out_of_memory), E_OUTOFMEMORY);
  EXPECT_EQ(static_cast<long>(ravelin::errc::shared_memory), E_SHAREDMEMORY);
  EXPECT_EQ(static_cast<long>(ravelin::errc::clear_no_memory), RAVELIN_CLEAR_NOMEMORY);

  EXPECT_FALSE(ravelin::to_error_code(0));
  EXPECT_NE(ravelin::to_error_code(12345).message().find("12345"), std::string::npos);
  // Portable conditions where there is one.
  EXPECT_EQ(std::error_code(ravelin::errc::out_of_memory), std::errc::not_enough_memory);
  EXPECT_EQ(std::error_code(ravelin::errc::clear_no_memory), std::errc::not_enough_memory);
  EXPECT_EQ(std::error_code(ravelin::errc::shared_memory), std::errc::message_size);
  EXPECT_NE(std::error_code(ravelin::errc::fail), std::errc::not_enough_memory);
}

// ---------------------------------------------------------------------------
// Listener

TEST(CppListener, CapturingCallablesOnManyChannelsGetOnlyTheirOwn) {
  Watchdog watchdog(60s);
  constexpr int kChannels = 6;
  constexpr int kRecords = 20;
  std::vector<std::string> names;
  std::vector<std::unique_ptr<Collector>> inboxes;
  std::vector<ravelin::Listener> listeners;
  for (int i = 0; i < kChannels; ++i) {
    names.push_back(UniqueName("many"));
    inboxes.push_back(std::make_unique<Collector>());
    Collector* inbox = inboxes.back().get();
    listeners.emplace_back(names.back(), [inbox](std::string_view s) { inbox->Add(s); });
  }
  std::vector<std::thread> writers;
  for (int i = 0; i < kChannels; ++i)
    writers.emplace_back([&, i] {
      ravelin::Channel channel(names[i]);
      for (int k = 0; k < kRecords; ++k) channel.write(names[i] + "/" + std::to_string(k));
    });
  for (auto& t : writers) t.join();
  for (int i = 0; i < kChannels; ++i) {
    SCOPED_TRACE(names[i]);
    ASSERT_TRUE(inboxes[i]->WaitFor(kRecords));
    listeners[i].close();
    std::vector<std::string> expected;
    for (int k = 0; k < kRecords; ++k) expected.push_back(names[i] + "/" + std::to_string(k));
    EXPECT_EQ(inboxes[i]->Snapshot(), expected);
  }
}

TEST(CppListener, RawModeDeliversTheBlocksWhole) {
  Watchdog watchdog(60s);
  const std::string name = UniqueName("raw");
  Collector inbox;
  ravelin::Listener listener(
      name, [&](std::string_view block) { inbox.Add(block); }, ravelin::Delivery::raw);
  ravelin::Channel channel(name);
  const std::string records[] = {"a\0b\0"s, "\0\0c"s, "d"s};
  std::string expected;
  for (const auto& r : records) {
    ASSERT_TRUE(channel.write(r.data(), r.size()));
    expected += r;
  }
  std::string got;
  ASSERT_TRUE(WaitUntil([&] {
    got.clear();
    for (const auto& block : inbox.Snapshot()) got += block;
    return got.size() >= expected.size();
  }));
  EXPECT_EQ(got, expected);
}

TEST(CppListener, RecordsFromAnotherProcess) {
  Watchdog watchdog(90s);
  const std::string name = UniqueName("cross");
  // Forked before this process starts any thread.
  const pid_t child = Spawn([&] {
    bool attached = WaitUntil(
        [&] {
          std::pair<const std::string*, bool> found(&name, false);
          ravelin::ListChannels(
              [](const ravelin::ChannelInfo& info, void* ctx) {
                auto* p = static_cast<std::pair<const std::string*, bool>*>(ctx);
                if (info.name == *p->first && info.listener_alive) p->second = true;
              },
              &found);
          return found.second;
        },
        30s);
    if (!attached) return 2;
    ravelin::Channel channel(name);
    for (int i = 0; i < 3; ++i)
      if (!channel.write("from child " + std::to_string(i))) return 3;
    return 0;
  });
  ASSERT_GT(child, 0);
  Collector inbox;
  ravelin::Listener listener(name, [&](std::string_view s) { inbox.Add(s); });
  EXPECT_TRUE(inbox.WaitFor(3));
  EXPECT_EQ(WaitChild(child), 0);
  EXPECT_EQ(inbox.Snapshot(),
            (std::vector<std::string>{"from child 0", "from child 1", "from child 2"}));
}

// This process's command name, as /proc shows it.
std::string OwnCommand() {
  char comm[32] = {};
  const int fd = ::open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
  const ssize_t n = fd >= 0 ? ::read(fd, comm, sizeof comm - 1) : -1;
  if (fd >= 0) ::close(fd);
  return n > 1 ? std::string(comm, static_cast<std::size_t>(n) - 1) : std::string();
}

TEST(CppListener, ASecondListenerFailsWithTheHoldersNameAndGivesBackItsCallable) {
  const std::string name = UniqueName("second");
  ravelin::Listener first(name, [](std::string_view) {});
  auto token = std::make_shared<int>(0);
  std::error_code ec;
  ravelin::Listener second(
      name, [token](std::string_view) {}, ravelin::Delivery::split, ec);
  EXPECT_EQ(ec, ravelin::errc::fail);
  EXPECT_FALSE(second);
  EXPECT_EQ(token.use_count(), 1) << "the failed listener's callable was kept";
  // The reason names the process that holds the listener: this one.
  const std::string holder = "channel \"" + name + "\" already has a listener: pid " +
                             std::to_string(::getpid()) + " (" + OwnCommand() + ")";
  ASSERT_NE(ravelin::failure_text(), nullptr);
  EXPECT_EQ(ravelin::failure_text(), holder);
  try {
    ravelin::Listener third(name, [token](std::string_view) {});
    ADD_FAILURE() << "a second listener started";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), ravelin::errc::fail);
    EXPECT_NE(std::string(e.what()).find("(" + holder + ")"), std::string::npos) << e.what();
  }
  EXPECT_EQ(token.use_count(), 1);
}

TEST(CppListener, TheCallableLivesUntilItsLastCallReturns) {
  Watchdog watchdog(90s);
  const std::string name = UniqueName("slow");
  auto token = std::make_shared<int>(0);
  std::atomic<int> calls{0};
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  std::atomic<bool> returned{false};
  ravelin::Listener listener(name, [token, &calls, &inside, &release, &returned](std::string_view) {
    calls.fetch_add(1);
    inside.store(true);
    // Held until the test lets go, far longer than close() waits for the
    // thread; bounded all the same, so that a close() that waits for it ends
    // (and fails below) before the watchdog.
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (!release.load() && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(1ms);
    returned.store(true);
  });
  ravelin::Channel channel(name);
  // One write, two strings: the second is still to be delivered when the
  // first call returns.
  const std::string block = "slow\0after\0"s;
  ASSERT_TRUE(channel.write(block.data(), block.size()));
  ASSERT_TRUE(WaitUntil([&] { return inside.load(); }));

  // Written while the thread is held: close() cannot deliver it without
  // overlapping the running call, so it stays in the channel.
  ASSERT_TRUE(channel.write("kept"));
  listener.close();
  // close() returned while the call is still held, and that call still owns
  // the callable.
  EXPECT_FALSE(returned.load()) << "close() waited for the callable";
  EXPECT_EQ(token.use_count(), 2);
  std::string held;
  ASSERT_TRUE(channel.read(held));
  EXPECT_EQ(held, "kept\0"s);
  release.store(true);
  EXPECT_TRUE(WaitUntil([&] { return token.use_count() == 1; }, 30s))
      << "the callable was not destroyed after its last call";
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.load(), 1) << "a call after close()";

  // The slot of that listener is not handed on: a new listener gets only
  // its own channel's records.
  const std::string other = UniqueName("next");
  Collector inbox;
  ravelin::Listener next(other, [&](std::string_view s) { inbox.Add(s); });
  ravelin::Channel(other).write("mine");
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(inbox.Snapshot(), std::vector<std::string>{"mine"});
}

TEST(CppListener, ClosingFromInsideTheCallable) {
  Watchdog watchdog(60s);
  const std::string name = UniqueName("self");
  std::atomic<bool> closed{false};
  std::atomic<int> calls{0};
  ravelin::Listener listener;
  listener = ravelin::Listener(name, [&](std::string_view) {
    calls.fetch_add(1);
    listener.close();
    closed.store(true);
  });
  ravelin::Channel channel(name);
  const std::string block = "one\0two\0"s;
  ASSERT_TRUE(channel.write(block.data(), block.size()));
  ASSERT_TRUE(WaitUntil([&] { return closed.load(); }));
  EXPECT_FALSE(listener.is_open());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.load(), 1);
  // The channel takes a new listener.
  Collector inbox;
  ravelin::Listener again(name, [&](std::string_view s) { inbox.Add(s); });
  ASSERT_TRUE(channel.write("three"));
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(inbox.Snapshot().back(), "three");
}

// What a listener's callable sees: the strings, the thread of each call,
// whether a call began while another ran, and the loss flag of each.
struct CloseProbe {
  std::mutex mu;
  std::vector<std::string> strings;
  std::vector<std::thread::id> threads;
  std::vector<bool> losses;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};

  auto Callable() {
    return [this](std::string_view s) {
      if (inside.fetch_add(1) != 0) overlapped.store(true);
      {
        std::lock_guard<std::mutex> guard(mu);
        strings.emplace_back(s);
        threads.push_back(std::this_thread::get_id());
        losses.push_back(ravelin::delivery_follows_loss());
      }
      inside.fetch_sub(1);
    };
  }
};

TEST(CppListener, CloseDeliversWhatTheChannelHeldOnTheClosingThread) {
  Watchdog watchdog(60s);
  // Only the first listener of a process drains as it starts: after this
  // one, a listener finds the bytes written before its start still in the
  // channel until a write wakes it, so that close() is what delivers them.
  ravelin::Listener(UniqueName("first"), [](std::string_view) {}).close();

  struct Case {
    const char* what;
    int records;
    std::size_t size;
    bool lost;
  };
  const Case cases[] = {
      {"two records", 2, 8, false},
      {"twice the capacity: the oldest are lost", 2 * static_cast<int>(ravelin::kCapacity / 1000),
       1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = UniqueName("held");
    ravelin::Channel channel(name);
    std::vector<std::string> written;
    for (int i = 0; i < c.records; ++i) {
      std::string record = std::to_string(i) + ":";
      record.resize(c.size - 1, 'h');
      written.push_back(record);
      ASSERT_TRUE(channel.write(record));
    }
    CloseProbe probe;
    ravelin::Listener listener(name, probe.Callable());
    listener.close();
    ASSERT_FALSE(probe.strings.empty());
    // What was held, as split mode delivers it: all of it, or after the
    // overflow the newest bytes (from a torn oldest string on).
    std::string all, got;
    for (const auto& r : written) all += r + '\0';
    for (const auto& r : probe.strings) got += r + '\0';
    if (c.lost) {
      EXPECT_GE(got.size(), ravelin::kCapacity - 1);
      EXPECT_EQ(all.substr(all.size() - std::min(all.size(), got.size())), got);
    } else {
      EXPECT_EQ(got, all);
    }
    for (const auto& id : probe.threads)
      EXPECT_EQ(id, std::this_thread::get_id()) << "not delivered by close() on its own thread";
    EXPECT_EQ(probe.losses.front(), c.lost);
    std::string rest;
    ASSERT_TRUE(channel.read(rest));
    EXPECT_EQ(rest, "") << "close() left bytes in the channel";
  }
}

TEST(CppListener, ARecordWrittenJustBeforeCloseIsDelivered) {
  Watchdog watchdog(90s);
  // The thread may have taken some of the records when close() is called,
  // or none, or all: however the race goes, each arrives once, in order, and
  // no two calls overlap.  Half the rounds close through the destructor.
  constexpr int kRounds = 40;
  constexpr int kRecords = 25;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string name = UniqueName("just-before");
    CloseProbe probe;
    {
      ravelin::Listener listener(name, probe.Callable());
      ravelin::Channel channel(name);
      for (int i = 0; i < kRecords; ++i) ASSERT_TRUE(channel.write(std::to_string(i)));
      if (round % 2 == 0) listener.close();
    }
    std::vector<std::string> expected;
    for (int i = 0; i < kRecords; ++i) expected.push_back(std::to_string(i));
    EXPECT_EQ(probe.strings, expected);
    EXPECT_FALSE(probe.overlapped.load());
  }
}

// The block the thread took from the channel is the channel's no more: a
// close while the thread delivers it lets the thread finish it.
TEST(CppListener, ACloseWhileTheThreadDeliversFinishesTheBlockItTook) {
  Watchdog watchdog(60s);
  const std::string name = UniqueName("mid-block");
  std::mutex mu;
  std::vector<std::string> got;
  std::atomic<bool> first{false};
  ravelin::Listener listener(name, [&](std::string_view s) {
    first.store(true);
    std::this_thread::sleep_for(30ms);  // well inside close()'s wait for the thread
    std::lock_guard<std::mutex> lock(mu);
    got.emplace_back(s);
  });
  ravelin::Channel channel(name);
  std::string block;
  for (int i = 0; i < 5; ++i) block += std::to_string(i) + '\0';
  ASSERT_TRUE(channel.write(block));  // one record of five strings: one drained block
  ASSERT_TRUE(WaitUntil([&] { return first.load(); }, 20s));
  listener.close();
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
}

TEST(CppListener, AnExceptionStaysInTheCallable) {
  Watchdog watchdog(60s);
  const std::string name = UniqueName("throw");
  Collector inbox;
  ravelin::Listener listener(name, [&](std::string_view s) {
    if (s == "boom") throw std::runtime_error("boom");
    inbox.Add(s);
  });
  ravelin::Channel channel(name);
  for (const char* s : {"before", "boom", "after"}) ASSERT_TRUE(channel.write(s));
  ASSERT_TRUE(inbox.WaitFor(2));
  EXPECT_EQ(inbox.Snapshot(), (std::vector<std::string>{"before", "after"}));
}

TEST(CppListener, AMovedListenerKeepsDelivering) {
  Watchdog watchdog(60s);
  const std::string name = UniqueName("move");
  Collector inbox;
  ravelin::Listener a(name, [&](std::string_view s) { inbox.Add(s); });
  ravelin::Listener b(std::move(a));
  EXPECT_FALSE(a.is_open());
  EXPECT_TRUE(b.is_open());
  ravelin::Listener c;
  c = std::move(b);
  ravelin::Channel channel(name);
  ASSERT_TRUE(channel.write("moved"));
  ASSERT_TRUE(inbox.WaitFor(1));
  // Assigning over an open listener stops it: the channel is free again.
  c = ravelin::Listener();
  std::error_code ec;
  ravelin::Listener d(
      name, [](std::string_view) {}, ravelin::Delivery::split, ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST(CppListener, SlotsAreHandedOnAfterAClose) {
  Watchdog watchdog(120s);
  const std::string name = UniqueName("reuse");
  ravelin::Channel channel(name);
  // More listeners one after the other than there are slots.
  for (int i = 0; i < RAVELIN_MAX_LISTENERS + 20; ++i) {
    Collector inbox;
    std::error_code ec;
    ravelin::Listener listener(
        name, [&, i](std::string_view s) { inbox.Add(std::to_string(i) + ":" + std::string(s)); },
        ravelin::Delivery::split, ec);
    ASSERT_FALSE(ec) << "listener " << i << ": " << ec.message();
    ASSERT_TRUE(channel.write("x"));
    ASSERT_TRUE(inbox.WaitFor(1)) << "listener " << i;
    ASSERT_EQ(inbox.Snapshot().front(), std::to_string(i) + ":x");
  }
}

TEST(CppListener, TheCallableLearnsWhichDeliveryFollowsALoss) {
  Watchdog watchdog(60s);
  const std::string name = UniqueName("loss");
  std::mutex mu;
  std::vector<bool> losses;
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  ravelin::Listener listener(name, [&](std::string_view s) {
    {
      std::lock_guard<std::mutex> guard(mu);
      losses.push_back(ravelin::delivery_follows_loss());
    }
    if (s == "hold") {
      held.store(true);
      while (!release.load()) std::this_thread::sleep_for(1ms);
    }
  });
  ravelin::Channel channel(name);
  ASSERT_TRUE(channel.write("hold"));
  ASSERT_TRUE(WaitUntil([&] { return held.load(); }));
  // Twice the capacity while the listener cannot drain: the oldest go.
  const std::string record(1000, 'r');
  bool wrapped = false;
  for (std::size_t i = 0; i < 2 * ravelin::kCapacity / record.size(); ++i)
    wrapped = channel.write(record).wrapped || wrapped;
  EXPECT_TRUE(wrapped);
  EXPECT_FALSE(ravelin::delivery_follows_loss()) << "true outside a callback";
  release.store(true);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> guard(mu);
    return losses.size() >= 2;
  }));
  std::lock_guard<std::mutex> guard(mu);
  EXPECT_FALSE(losses[0]) << "the first delivery followed no loss";
  EXPECT_TRUE(losses[1]) << "the delivery after the overflow did not say so";
}

// ---------------------------------------------------------------------------
// Names: what ravelin_name_usable says is what an open finds.

TEST(CName, UsableAsAnOpenFindsIt) {
  const std::string stem = UniqueName("n");
  const struct {
    CaseAt at;
    std::string name;
    std::size_t length;
  } cases[] = {
      {CASE_AT, "", 0},
      {CASE_AT, stem, stem.size()},
      {CASE_AT, stem + "." + std::string(RAVELIN_MAX_NAME_LENGTH - stem.size() - 1, 'p'),
       RAVELIN_MAX_NAME_LENGTH},
      {CASE_AT, stem + std::string(RAVELIN_MAX_NAME_LENGTH - stem.size() + 1, 'p'),
       RAVELIN_MAX_NAME_LENGTH + 1},
      // A leading '.' and every byte outside the plain ones take three.
      {CASE_AT, "." + stem, stem.size() + 3},
      {CASE_AT, stem + std::string((RAVELIN_MAX_NAME_LENGTH - stem.size()) / 3, ' '),
       stem.size() + (RAVELIN_MAX_NAME_LENGTH - stem.size()) / 3 * 3},
      {CASE_AT, stem + std::string((RAVELIN_MAX_NAME_LENGTH - stem.size()) / 3 + 1, '/'),
       stem.size() + ((RAVELIN_MAX_NAME_LENGTH - stem.size()) / 3 + 1) * 3},
  };
  for (const auto& c : cases) {
    CASE_TRACE(c);
    SCOPED_TRACE(testing::Message() << c.name.size() << " bytes");
    std::size_t length = 1;
    const int usable = ravelin_name_usable(c.name.c_str(), &length);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(usable, c.length >= 1 && c.length <= RAVELIN_MAX_NAME_LENGTH ? 1 : 0);
    EXPECT_EQ(ravelin_name_usable(c.name.c_str(), nullptr), usable);
    ravelin_channel* channel = nullptr;
    EXPECT_EQ(ravelin_open(c.name.c_str(), &channel) == RAVELIN_OK, usable == 1);
    ravelin_close(channel);
  }
  std::size_t length = 1;
  EXPECT_EQ(ravelin_name_usable(nullptr, &length), 0);
  EXPECT_EQ(length, 0u);
}

// ---------------------------------------------------------------------------
// The C API's listener, from C++: context, release, and no callback.

TEST(CListener, ReleaseRunsOnceAndNeverOnAFailedOpen) {
  Watchdog watchdog(60s);
  const std::string name = UniqueName("release");
  struct Ctx {
    std::atomic<int> calls{0};
    std::atomic<int> released{0};
  } ctx;
  auto on_data = [](void* c, const char*, size_t) -> int {
    static_cast<Ctx*>(c)->calls.fetch_add(1);
    return 0;
  };
  auto on_release = [](void* c) { static_cast<Ctx*>(c)->released.fetch_add(1); };
  ravelin_listener* listener = nullptr;
  ASSERT_EQ(
      ravelin_listener_open(name.c_str(), RAVELIN_SPLIT, on_data, &ctx, on_release, &listener),
      RAVELIN_OK);
  ravelin_listener* second = reinterpret_cast<ravelin_listener*>(&ctx);
  EXPECT_EQ(ravelin_listener_open(name.c_str(), RAVELIN_SPLIT, on_data, &ctx, on_release, &second),
            RAVELIN_E_FAIL);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(ctx.released.load(), 0);
  ravelin_channel* channel = nullptr;
  ASSERT_EQ(ravelin_open(name.c_str(), &channel), RAVELIN_OK);
  ASSERT_EQ(ravelin_write(channel, "a", 2, nullptr, nullptr), RAVELIN_OK);
  ASSERT_TRUE(WaitUntil([&] { return ctx.calls.load() == 1; }));
  ravelin_listener_close(listener);
  EXPECT_EQ(ctx.released.load(), 1);
  ravelin_listener_close(nullptr);

  // Without a callback the listener drains and discards.
  ASSERT_EQ(ravelin_listener_open(name.c_str(), RAVELIN_RAW, nullptr, nullptr, nullptr, &listener),
            RAVELIN_OK);
  ASSERT_EQ(ravelin_write(channel, "b", 2, nullptr, nullptr), RAVELIN_OK);
  char buffer[8];
  size_t read = 1;
  EXPECT_TRUE(WaitUntil([&] {
    return ravelin_read(channel, buffer, sizeof buffer, &read, nullptr) == RAVELIN_OK && read == 0;
  }));
  ravelin_listener_close(listener);
  ravelin_close(channel);
  EXPECT_EQ(ctx.calls.load(), 1);
  EXPECT_EQ(ctx.released.load(), 1);
}

// ---------------------------------------------------------------------------
// The library's reason for a failed open, on this binary's private /dev/shm
// filled to the last page.

TEST(FailureText, AFullShmIsNamedByEveryFace) {
  if (!OnPrivateShm()) GTEST_SKIP() << "no private /dev/shm: " << PrivateShmFailure();
  const std::string filler = "/dev/shm/bindings-test-filler";
  const int fd = ::open(filler.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs("/dev/shm", &vfs), 0);
  const off_t room = static_cast<off_t>(vfs.f_bavail) * static_cast<off_t>(vfs.f_frsize);
  EXPECT_EQ(::posix_fallocate(fd, 0, room), 0);

  const std::string expected = "/dev/shm is full";
  try {
    ravelin::Channel channel(UniqueName("full"));
    ADD_FAILURE() << "a channel opened on a full /dev/shm";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), ravelin::errc::fail);
    EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
  }
  ravelin_channel* channel = nullptr;
  EXPECT_EQ(ravelin_open(UniqueName("full").c_str(), &channel), RAVELIN_E_FAIL);
  ASSERT_NE(ravelin_failure_text(), nullptr);
  EXPECT_EQ(std::string(ravelin_failure_text()), expected);
  std::error_code ec;
  ravelin::Listener listener(
      UniqueName("full"), [](std::string_view) {}, ravelin::Delivery::split, ec);
  EXPECT_EQ(ec, ravelin::errc::fail);
  ASSERT_NE(ravelin::failure_text(), nullptr);
  EXPECT_EQ(std::string(ravelin::failure_text()), expected);

  ::close(fd);
  ::unlink(filler.c_str());
  // With room again, channels open.
  EXPECT_TRUE(ravelin::Channel(UniqueName("room"), ec)) << ec.message();
}

// ---------------------------------------------------------------------------
// Debug output through the C API, on this binary's private /dev/shm.

class CDebug : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OnPrivateShm()) GTEST_SKIP() << "no private /dev/shm: " << PrivateShmFailure();
    ASSERT_TRUE(reader_.is_open());
    ravelin_debug_on();
    ravelin_set_debug_options(RAVELIN_DBGOPT_ALL);
    reader_.clear();
  }
  void TearDown() override {
    ravelin_debug_on();
    ravelin_set_debug_options(RAVELIN_DBGOPT_ALL);
  }
  std::vector<std::string> Records() {
    std::string all;
    EXPECT_TRUE(reader_.read(all));
    std::vector<std::string> out;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i] == '\0') {
        out.push_back(all.substr(begin, i - begin));
        begin = i + 1;
      }
    EXPECT_EQ(begin, all.size()) << "a record without its NUL";
    return out;
  }
  ravelin::Channel reader_{"DebugOutput"};
};

TEST_F(CDebug, MessagesArriveAsTheClassApiPrintsThem) {
  ravelin_set_debug_options(RAVELIN_DBGOPT_FILE | RAVELIN_DBGOPT_LINE);
  EXPECT_EQ(ravelin_debug_print("n=%d %s", 5, "five"), RAVELIN_OK);
  EXPECT_EQ(ravelin_debug_text("100% %s as it is"), RAVELIN_OK);
  EXPECT_EQ(ravelin_debug_print_ex("C:\\src\\unit.c", 7, "at %s", "seven"), RAVELIN_OK);
  EXPECT_EQ(ravelin_debug_text_ex("C:\\src\\unit.c", 8, "50%"), RAVELIN_OK);
  EXPECT_FALSE(ravelin::debug_print("from c++"));
  EXPECT_FALSE(ravelin::debug_print("a\\b.cpp", 9, "with line"));
  ravelin_debug_off();
  EXPECT_EQ(ravelin_debug_text("while off"), RAVELIN_OK);
  ravelin_debug_toggle();  // on again
  const std::string long_text(2000, 'y');
  EXPECT_EQ(ravelin_debug_text(long_text.c_str()), RAVELIN_OK);
  // The same record as the class API writes for the same call.
  EXPECT_EQ(_DebugPrintEx("C:\\src\\unit.c", 7, "at %s", "seven"), 0);

  const std::vector<std::string> expected = {
      "n=5 five",
      "100% %s as it is",
      "File: unit.c Line: 7 at seven",
      "File: unit.c Line: 8 50%",
      "from c++",
      "File: b.cpp Line: 9 with line",
      std::string(1023, 'y'),
      "File: unit.c Line: 7 at seven",
  };
  EXPECT_EQ(Records(), expected);
}

}  // namespace
