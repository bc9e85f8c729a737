#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helper/history/store/tests/HistoryStoreTestSupport.hpp"

namespace tr::history::testing {
namespace {

using namespace std::chrono_literals;

// Set when a held read of a test goes out of scope: a test that stopped
// early lets all its reads go, rather than waiting for reads that wait in
// turn for a reader that one of them holds.
std::atomic<bool> gEndAllHolds = false;

class ReadPoolTest : public HistoryStoreTest {
protected:
    ReadPoolTest() { gEndAllHolds = false; }
};

// A query long enough to be stopped part-way (a few million instructions).
constexpr const char* kLongQuery =
    "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<2000000) SELECT count(*) FROM c";

TEST_F(ReadPoolTest, AFifthReaderWaitsUntilOneOfFourGivesItsConnectionBack) {
    auto& store = open();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> inFlight = 0;
    std::vector<std::future<sqlite3*>> readers;
    for (int i = 0; i < 4; ++i)
        readers.push_back(std::async(std::launch::async, [&] {
            return store.withConsistentRead(nullptr, [&](sqlite3* c) {
                ++inFlight;
                released.wait();
                return c;
            });
        }));
    while (inFlight < 4) std::this_thread::sleep_for(1ms);

    std::atomic<bool> fifthStarted = false;
    auto fifth = std::async(std::launch::async, [&] {
        return store.withConsistentRead(nullptr, [&](sqlite3* c) {
            fifthStarted = true;
            return c;
        });
    });
    EXPECT_EQ(fifth.wait_for(200ms), std::future_status::timeout);
    EXPECT_FALSE(fifthStarted);

    release.set_value();
    std::set<sqlite3*> used;
    for (auto& r : readers) used.insert(r.get());
    sqlite3* fifthConnection = fifth.get();
    EXPECT_TRUE(fifthStarted);
    EXPECT_EQ(used.size(), 4u);
    EXPECT_TRUE(used.count(fifthConnection));
    EXPECT_FALSE(used.count(store.writeConnection()));
    EXPECT_EQ(idleReadConnections(), 4u);
}

// Users who are not administrators hold one pooled reader each (one more
// for a comparison), all but one together, and while several read no more
// than a fair share: a lone user's second reader is its share, and the one
// after it goes to a user who holds none.
TEST_F(ReadPoolTest, UsersShareAllButOneReaderAndOneWhoHoldsNoneGoesFirst) {
    auto& store = open();
    struct Hold {
        std::promise<void> release;
        std::future<void> done;
    };
    std::atomic<int> inFlight = 0;
    auto holdAs = [&](ReadingUser user) {
        auto hold = std::make_unique<Hold>();
        hold->done = std::async(std::launch::async, [&, user, released = hold->release.get_future()]() mutable {
            ReadingUserScope scope(user);
            store.withConsistentRead(nullptr, [&](sqlite3*) {
                ++inFlight;
                released.wait();
            });
        });
        return hold;
    };
    auto readAs = [&](std::optional<ReadingUser> user) {
        return std::async(std::launch::async, [&, user] {
            ReadingUserScope scope(user);
            store.withConsistentRead(nullptr, [](sqlite3*) {});
        });
    };
    // One at a time: who holds what depends on who came first.
    std::vector<std::unique_ptr<Hold>> holders;
    for (const ReadingUser user : {ReadingUser{1001}, ReadingUser{1001, true}, ReadingUser{1002}}) {
        holders.push_back(holdAs(user));
        while (inFlight < static_cast<int>(holders.size())) std::this_thread::sleep_for(1ms);
    }

    struct Case {
        const char* name;
        std::optional<ReadingUser> user;
        bool waits;
    };
    const Case cases[] = {
        {"the same user's second read", ReadingUser{1001}, true},
        {"a third user, with one reader left", ReadingUser{1003}, true},
        {"root", std::nullopt, false},
    };
    std::vector<std::future<void>> waiting;
    for (const auto& c : cases) {
        auto read = readAs(c.user);
        const bool waited = read.wait_for(200ms) == std::future_status::timeout;
        EXPECT_EQ(waited, c.waits) << c.name;
        if (waited) waiting.push_back(std::move(read));
    }
    // The comparison's reader comes back: the third user, who holds none,
    // takes it; the first user is past its share while three read.
    holders[1]->release.set_value();
    holders[1]->done.get();
    EXPECT_EQ(waiting[1].wait_for(5s), std::future_status::ready) << "the third user";
    EXPECT_EQ(waiting[0].wait_for(200ms), std::future_status::timeout) << "the first user's second read";
    for (size_t i : {size_t(0), size_t(2)}) {
        holders[i]->release.set_value();
        holders[i]->done.get();
    }
    EXPECT_EQ(waiting[0].wait_for(5s), std::future_status::ready);
    EXPECT_EQ(idleReadConnections(), 4u);
}

// Two users reading at once are at their shares with one reader each: the
// first user's comparison waits, and a third user reads at once.
TEST_F(ReadPoolTest, TwoUsersAtTheirSharesLeaveAReaderForAThird) {
    auto& store = open();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> inFlight = 0;
    auto readAs = [&](ReadingUser user, bool hold) {
        return std::async(std::launch::async, [&, user, hold] {
            ReadingUserScope scope(user);
            store.withConsistentRead(nullptr, [&](sqlite3*) {
                ++inFlight;
                if (hold) released.wait();
            });
        });
    };
    std::vector<std::future<void>> holders;
    for (uint32_t uid : {1001u, 1002u}) {
        holders.push_back(readAs(ReadingUser{uid}, true));
        while (inFlight < static_cast<int>(holders.size())) std::this_thread::sleep_for(1ms);
    }
    auto comparison = readAs(ReadingUser{1001, true}, false);
    EXPECT_EQ(comparison.wait_for(200ms), std::future_status::timeout) << "past the first user's share";
    auto third = readAs(ReadingUser{1003}, false);
    EXPECT_EQ(third.wait_for(5s), std::future_status::ready) << "the third user";
    release.set_value();
    for (auto& h : holders) h.get();
    EXPECT_EQ(comparison.wait_for(5s), std::future_status::ready);
}

// Among users waiting for a reader, the one who held readers least over
// the last seconds goes first, whoever came first: a user whose reads keep
// one busy has a second read waiting for it, and another user who has
// read nothing lately takes the reader it gives back.
TEST_F(ReadPoolTest, AUserWhoHeldReadersLatelyWaitsBehindOneWhoDidNot) {
    auto& store = open();
    struct Hold {
        std::promise<void> release;
        std::atomic<bool> reading = false;
        std::future<void> done;
    };
    auto holdAs = [&](ReadingUser user) {
        auto hold = std::make_unique<Hold>();
        hold->done = std::async(std::launch::async, [&store, user, h = hold.get(),
                                                     released = hold->release.get_future()]() mutable {
            ReadingUserScope scope(user);
            store.withConsistentRead(nullptr, [&](sqlite3*) {
                h->reading = true;
                released.wait();
            });
        });
        return hold;
    };
    auto untilReading = [](Hold& h) {
        for (int i = 0; i < 5000 && !h.reading; ++i) std::this_thread::sleep_for(1ms);
        return h.reading.load();
    };
    auto end = [](Hold& h) {
        h.release.set_value();
        h.done.get();
    };
    // The busy user has held a reader a while; the users' three are taken.
    auto busy = holdAs(ReadingUser{1001});
    ASSERT_TRUE(untilReading(*busy));
    std::this_thread::sleep_for(300ms);
    auto second = holdAs(ReadingUser{1002});
    ASSERT_TRUE(untilReading(*second));
    auto third = holdAs(ReadingUser{1003});
    ASSERT_TRUE(untilReading(*third));
    // The busy user's next read waits first, then the rare reader's.
    auto busyNext = holdAs(ReadingUser{1001});
    std::this_thread::sleep_for(200ms);
    auto rare = holdAs(ReadingUser{1004});
    std::this_thread::sleep_for(200ms);
    ASSERT_FALSE(busyNext->reading || rare->reading);

    end(*busy);
    EXPECT_TRUE(untilReading(*rare)) << "the user who read nothing lately";
    EXPECT_FALSE(busyNext->reading) << "the busy user's next read";
    end(*second);
    EXPECT_TRUE(untilReading(*busyNext));
    for (auto* h : {third.get(), rare.get(), busyNext.get()}) end(*h);
    EXPECT_EQ(idleReadConnections(), 4u);
}

// A read held until released, as one user's call; `next` (if given) is a
// second read of the same call, begun once the first has ended and
// `beginNext` is set. Held by flags rather than promises: a test that fails
// lets every read go at its end instead of waiting for a release that never
// comes.
struct HeldRead {
    std::atomic<bool> release = false;
    std::atomic<bool> beginNext = false;
    std::atomic<bool> releaseNext = false;
    std::atomic<bool> reading = false;
    std::atomic<bool> readingNext = false;
    std::future<void> done;
    void end() {
        release = true;
        beginNext = true;
        releaseNext = true;
        done.get();
    }
    ~HeldRead() { gEndAllHolds = true; }
};

void waitFor(const std::atomic<bool>& flag) {
    while (!flag && !gEndAllHolds) std::this_thread::sleep_for(1ms);
}

std::unique_ptr<HeldRead> holdAs(SnapshotHistoryStore& store, ReadingUser user, bool next = false) {
    auto hold = std::make_unique<HeldRead>();
    hold->done = std::async(std::launch::async, [&store, user, next, h = hold.get()] {
        ReadingUserScope call(user);
        store.withConsistentRead(nullptr, [&](sqlite3*) {
            h->reading = true;
            waitFor(h->release);
        });
        if (!next) return;
        waitFor(h->beginNext);
        store.withConsistentRead(nullptr, [&](sqlite3*) {
            h->readingNext = true;
            waitFor(h->releaseNext);
        });
    });
    return hold;
}

bool until(const std::atomic<bool>& flag) {
    for (int i = 0; i < 5000 && !flag; ++i) std::this_thread::sleep_for(1ms);
    return flag.load();
}

// However long a user held a reader before, its next read waits for the
// reads waiting as it comes and, of each other user, for reads that hold
// readers about as long: a user who keeps one reader busy with short reads
// passes it once or twice, not until that user has held as much. Before,
// the waiting read's use was fixed as it began to wait while the busy
// user's grew, and every busy read went first until it passed it.
TEST_F(ReadPoolTest, AUserWhoHeldAReaderLongIsPassedByAFewReadsNotByEveryOne) {
    auto& store = open();
    auto longRead = holdAs(store, ReadingUser{1001});
    ASSERT_TRUE(until(longRead->reading));
    std::this_thread::sleep_for(2s);
    longRead->end();
    // Two of the users' three readers are held; a busy user keeps the
    // third with reads of 100 ms, two calls going one after another (one
    // holds the reader, one waits).
    std::vector<std::unique_ptr<HeldRead>> holders;
    for (uint32_t uid : {1002u, 1003u}) {
        holders.push_back(holdAs(store, ReadingUser{uid}));
        ASSERT_TRUE(until(holders.back()->reading));
    }
    std::atomic<bool> stop = false;
    std::atomic<int> busyBegun = 0;
    std::vector<std::future<void>> busy;
    for (int i = 0; i < 2; ++i)
        busy.push_back(std::async(std::launch::async, [&] {
            while (!stop) {
                ReadingUserScope call(ReadingUser{1005});
                store.withConsistentRead(nullptr, [&](sqlite3*) {
                    ++busyBegun;
                    std::this_thread::sleep_for(100ms);
                });
            }
        }));
    std::this_thread::sleep_for(300ms);
    int passedBy = 0;
    {
        ReadingUserScope call(ReadingUser{1001});
        const int before = busyBegun;
        store.withConsistentRead(nullptr, [&](sqlite3*) { passedBy = busyBegun - before; });
    }
    stop = true;
    for (auto& b : busy) b.get();
    // The busy read that held the reader as it came, and one placed beside it.
    EXPECT_LE(passedBy, 3) << "the busy user's reads begun while it waited";
    for (auto& h : holders) h->end();
    EXPECT_EQ(idleReadConnections(), 4u);
}

// A call's next read waits by the call's key: it goes before the read of a
// call that began after the call, both waiting as a reader comes back; and
// nothing of the call holds a reader between its reads, so the reader its
// first read gives back goes at once to a read already waiting. Every read
// is released at the end whatever happened, so that a wrong order fails
// within seconds instead of leaving reads that wait for ever.
TEST_F(ReadPoolTest, ACallsNextReadGoesBeforeAReadOfACallThatBeganAfterIt) {
    auto& store = open();
    std::vector<std::unique_ptr<HeldRead>> holders;
    for (uint32_t uid : {1002u, 1003u}) {
        holders.push_back(holdAs(store, ReadingUser{uid}));
        ASSERT_TRUE(until(holders.back()->reading));
    }
    auto call = holdAs(store, ReadingUser{1001}, true);
    ASSERT_TRUE(until(call->reading));
    auto waiting = holdAs(store, ReadingUser{1005});
    std::this_thread::sleep_for(200ms);
    ASSERT_FALSE(waiting->reading);

    call->release = true;
    EXPECT_TRUE(until(waiting->reading)) << "the read waiting as the call gave its reader back";
    auto later = holdAs(store, ReadingUser{1006});
    call->beginNext = true;
    std::this_thread::sleep_for(200ms);
    ASSERT_FALSE(call->readingNext || later->reading);
    holders[0]->end();
    EXPECT_TRUE(until(call->readingNext)) << "the call's next read";
    EXPECT_FALSE(later->reading) << "the read of the call that began after it";
    for (auto* h : {holders[1].get(), call.get(), waiting.get(), later.get()}) h->end();
    EXPECT_EQ(idleReadConnections(), 4u);
}

// A long read's next slice is its user's next read, not a later read of its
// call: a rare user's call that comes while the slice waits goes before it,
// though the long read began first; the slice goes once that call has a
// reader. Every read is released at the end whatever happened, so that a
// wrong order fails within seconds.
TEST_F(ReadPoolTest, ALongReadsNextSliceGoesAfterACallThatCameWhileItWaited) {
    auto& store = open();
    std::vector<std::unique_ptr<HeldRead>> holders;
    for (uint32_t uid : {1002u, 1003u}) {
        holders.push_back(holdAs(store, ReadingUser{uid}));
        ASSERT_TRUE(until(holders.back()->reading));
    }
    // The long read: a slice held until released, then a second.
    std::atomic<int> slicesBegun = 0;
    std::atomic<bool> releaseSlice = false, endLong = false;
    auto longRead = std::async(std::launch::async, [&] {
        ReadingUserScope call(ReadingUser{1001});
        store.readInSlices(nullptr, [&](sqlite3*) {
            const int slice = ++slicesBegun;
            while (!endLong && !(slice == 1 && releaseSlice)) std::this_thread::sleep_for(1ms);
            return slice < 2;
        });
    });
    // A test that stops early lets the long read end before waiting for it.
    struct EndLong {
        std::atomic<bool>& flag;
        ~EndLong() { flag = true; }
    } endLongAtExit{endLong};
    for (int i = 0; i < 5000 && slicesBegun < 1; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(slicesBegun, 1);
    // Its slices so far have held a reader a while, as a long read's do.
    std::this_thread::sleep_for(300ms);
    auto waiting = holdAs(store, ReadingUser{1005});
    std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(waiting->reading);
    // The first slice's reader goes to the read waiting; the next slice waits.
    releaseSlice = true;
    EXPECT_TRUE(until(waiting->reading)) << "the read waiting as the slice gave its reader back";
    std::this_thread::sleep_for(100ms);
    auto rare = holdAs(store, ReadingUser{1006});
    std::this_thread::sleep_for(200ms);
    ASSERT_FALSE(rare->reading || slicesBegun > 1);
    holders[0]->end();
    EXPECT_TRUE(until(rare->reading)) << "the call that came while the slice waited";
    EXPECT_EQ(slicesBegun, 1) << "the long read's next slice went first";
    holders[1]->end();
    for (int i = 0; i < 5000 && slicesBegun < 2; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(slicesBegun, 2) << "the next slice, once a reader came back";
    endLong = true;
    longRead.get();
    for (auto* h : {waiting.get(), rare.get()}) h->end();
    EXPECT_EQ(idleReadConnections(), 4u);
}

// Many users each in the middle of a call of two reads, their first read
// done and their second holding a reader or waiting for one, then a user
// who read nothing lately: it takes the first reader given back, and root
// reads from the reserve meanwhile. Counted as the loading users' reads
// begun while its read waited. Before, a call's later reads went before
// every new call's, and it waited for all of them.
TEST_F(ReadPoolTest, ARareReaderGoesBeforeTheLaterReadsOfCallsUnderWay) {
    auto& store = open();
    constexpr int kUsers = 12;
    auto loadingUser = [](int u) { return ReadingUser{uint32_t(3000 + u)}; };
    // Each loading user held a reader a while just before: their use counts.
    {
        std::vector<std::future<void>> earlier;
        for (int u = 0; u < kUsers; ++u)
            earlier.push_back(std::async(std::launch::async, [&, u] {
                ReadingUserScope call(loadingUser(u));
                store.withConsistentRead(nullptr, [](sqlite3*) { std::this_thread::sleep_for(200ms); });
            }));
        for (auto& e : earlier) e.get();
    }
    struct Call {
        std::atomic<bool> reading = false;
        std::atomic<bool> release = false;
        std::future<void> done;
    };
    std::atomic<int> firstReadsDone = 0, laterBegun = 0;
    std::atomic<bool> endAll = false;
    std::vector<std::unique_ptr<Call>> calls;
    for (int u = 0; u < kUsers; ++u) {
        calls.push_back(std::make_unique<Call>());
        calls.back()->done = std::async(std::launch::async, [&, u, c = calls.back().get()] {
            ReadingUserScope call(loadingUser(u));
            store.withConsistentRead(nullptr, [](sqlite3*) {});
            // Between its reads until every call has read once.
            ++firstReadsDone;
            for (int i = 0; i < 5000 && firstReadsDone < kUsers; ++i) std::this_thread::sleep_for(1ms);
            store.withConsistentRead(nullptr, [&](sqlite3*) {
                ++laterBegun;
                c->reading = true;
                while (!c->release && !endAll) std::this_thread::sleep_for(1ms);
            });
        });
    }
    // The users' three readers hold later reads; the other calls' wait.
    for (int i = 0; i < 5000 && laterBegun < 3; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(laterBegun, 3);

    std::atomic<bool> rareRead = false;
    std::atomic<int> passedOver = -1;
    auto rare = std::async(std::launch::async, [&] {
        ReadingUserScope call(ReadingUser{2000});
        const int before = laterBegun;
        store.withConsistentRead(nullptr, [&](sqlite3*) {
            passedOver = laterBegun - before;
            rareRead = true;
        });
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(rareRead);
    auto root = std::async(std::launch::async, [&] {
        ReadingUserScope call(std::nullopt);
        store.withConsistentRead(nullptr, [](sqlite3*) {});
    });
    EXPECT_EQ(root.wait_for(5s), std::future_status::ready) << "root, from the reserve";

    // Readers come back one at a time, until the rare reader has had one.
    for (int given = 0; given < kUsers && !rareRead; ++given) {
        auto holding =
            std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c->reading && !c->release; });
        if (holding == calls.end()) break;
        const int begun = laterBegun;
        (*holding)->release = true;
        for (int i = 0; i < 5000 && !rareRead && laterBegun == begun; ++i) std::this_thread::sleep_for(1ms);
    }
    endAll = true;
    rare.get();
    for (auto& c : calls) c->done.get();
    EXPECT_TRUE(rareRead);
    EXPECT_EQ(passedOver, 0) << "the loading users' later reads begun while the rare reader waited";
    EXPECT_EQ(idleReadConnections(), 4u);
}

// A user whose calls work between their reads and after the last holds up
// nobody meanwhile: other users' reads are served in each of its pauses,
// however short. Counted as the other users' reads begun during its
// pauses. Before, each pause kept the call's place among the waiters
// (until its next read, its end, or 100 ms), and other users' reads waited
// behind it with readers idle.
TEST_F(ReadPoolTest, ACallThatWorksBetweenAndAfterItsReadsHoldsUpNobody) {
    auto& store = open();
    std::atomic<bool> stop = false;
    std::atomic<int> othersBegun = 0;
    std::vector<std::future<void>> others;
    for (uint32_t uid : {1002u, 1003u})
        others.push_back(std::async(std::launch::async, [&, uid] {
            while (!stop) {
                ReadingUserScope call(ReadingUser{uid});
                store.withConsistentRead(nullptr, [&](sqlite3*) { ++othersBegun; });
            }
        }));
    constexpr int kCalls = 5, kReads = 3;
    int pauses = 0, servedInPauses = 0;
    for (int c = 0; c < kCalls; ++c) {
        ReadingUserScope call(ReadingUser{1001});
        for (int r = 0; r < kReads; ++r) {
            store.withConsistentRead(nullptr, [](sqlite3*) {});
            const int before = othersBegun;
            std::this_thread::sleep_for(50ms);
            servedInPauses += othersBegun - before;
            ++pauses;
        }
    }
    stop = true;
    for (auto& o : others) o.get();
    EXPECT_GE(servedInPauses, pauses) << "other users' reads begun in " << pauses << " pauses";
    EXPECT_EQ(idleReadConnections(), 4u);
}

// Beside 4 and beside 20 users who each keep two reads going without a
// pause (between two of them such a user holds nothing), a user who reads
// now and then takes the first reader given back after it asks: counted,
// in the pool's own order, as the loading users' takes that left no reader
// free while its read waited. Before, each loading user met "holds nothing"
// as often as the rare reader did, and it waited behind several of their
// reads, behind many beside 20. Counted so, not as the loading reads begun
// while it waited: on a starved machine readers come back and go to others
// while its thread waits for the processor, before it asks or after it has
// its reader, with one left free for it meanwhile.
TEST_F(ReadPoolTest, BesideUsersWhoKeepTheReadersBusyARareReaderTakesTheFirstOneGivenBack) {
    auto& store = open();
    constexpr auto kHold = 100ms;
    constexpr int kRareReads = 10;
    const ReadingUser rareUser{2000};
    // Set under the pool's lock; the count is taken by the rare read's body.
    std::atomic<bool> rareWaits = false;
    std::atomic<int> passedOverNow = 0;
    testing::setUserReaderQueueHook([&](const ReadingUser& user, testing::ReaderQueueEvent event, size_t freeLeft) {
        if (user == rareUser) rareWaits = event == testing::ReaderQueueEvent::waits;
        else if (rareWaits && event == testing::ReaderQueueEvent::takes && freeLeft == 0) ++passedOverNow;
    });
    struct Unhook {
        ~Unhook() { testing::setUserReaderQueueHook({}); }
    } unhook;
    for (const int users : {4, 20}) {
        SCOPED_TRACE(std::to_string(users) + " users keep the readers busy");
        std::atomic<bool> stop = false;
        std::vector<std::atomic<int>> begun(users);
        std::vector<std::future<void>> loading;
        for (int u = 0; u < users; ++u)
            for (int call = 0; call < 2; ++call)
                loading.push_back(std::async(std::launch::async, [&, u] {
                    while (!stop) {
                        ReadingUserScope call(ReadingUser{uint32_t(3000 + u)});
                        store.withConsistentRead(nullptr, [&](sqlite3*) {
                            ++begun[u];
                            std::this_thread::sleep_for(kHold);
                        });
                    }
                }));
        // Every loading user held readers for several reads, so that their
        // use counts: one who had little lately rightly goes first.
        // Read through [&]: GCC 12 takes a constant only a capture-less
        // lambda reads for set but unused, static or not.
        constexpr int kLoadingReads = 4;
        for (int i = 0; i < 100000; ++i) {
            if (std::all_of(begun.begin(), begun.end(), [&](const auto& n) { return n >= kLoadingReads; })) break;
            std::this_thread::sleep_for(1ms);
        }
        std::vector<int> passedOver;
        for (int i = 0; i < kRareReads; ++i) {
            ReadingUserScope call(rareUser);
            store.withConsistentRead(nullptr, [&](sqlite3*) {
                // The take that ended its wait has run the hook already.
                passedOver.push_back(passedOverNow.exchange(0));
            });
            std::this_thread::sleep_for(kHold / 3 * (1 + i % 3));
        }
        stop = true;
        for (auto& l : loading) l.get();
        std::string seen;
        for (int n : passedOver) seen += std::to_string(n) + " ";
        EXPECT_EQ(*std::max_element(passedOver.begin(), passedOver.end()), 0)
            << "the loading users' takes that left no reader while each rare read waited: " << seen;
    }
    EXPECT_EQ(idleReadConnections(), 4u);
}

// A read that waits for a reader ends when cancelled, without one.
TEST_F(ReadPoolTest, AReadWaitingForAReaderEndsWhenCancelled) {
    auto& store = open();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> holding = false, cancelled = false;
    auto holder = std::async(std::launch::async, [&] {
        ReadingUserScope scope(ReadingUser{1001});
        store.withConsistentRead(nullptr, [&](sqlite3*) {
            holding = true;
            released.wait();
        });
    });
    while (!holding) std::this_thread::sleep_for(1ms);
    bool ran = false;
    auto waiter = std::async(std::launch::async, [&] {
        ReadingUserScope scope(ReadingUser{1001});
        store.withConsistentRead([&] { return cancelled.load(); }, [&](sqlite3*) { ran = true; });
    });
    EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout) << "the user's own reader is held";
    cancelled = true;
    const bool ended = waiter.wait_for(5s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "still waiting once cancelled";
    EXPECT_FALSE(ran);
    release.set_value();
    holder.get();
    EXPECT_THROW(waiter.get(), HistoryQueryCancelled);
    EXPECT_EQ(idleReadConnections(), 4u);
}

TEST_F(ReadPoolTest, ABodyThatThrowsRollsBackAndGivesItsConnectionBack) {
    auto& store = open();
    sqlite3* used = nullptr;
    EXPECT_THROW(store.withConsistentRead(nullptr,
                                          [&](sqlite3* c) {
                                              used = c;
                                              Statement s = store.prepare("SELECT count(*) FROM volumes", c);
                                              EXPECT_EQ(sqlite3_step(s.get()), SQLITE_ROW);
                                              EXPECT_EQ(sqlite3_get_autocommit(c), 0);  // inside BEGIN
                                              throw std::runtime_error("body failed");
                                          }),
                 std::runtime_error);
    ASSERT_NE(used, nullptr);
    sqlite3* next = store.takeIdleReadConnection();
    EXPECT_EQ(next, used);  // the most recently returned comes first
    EXPECT_NE(sqlite3_get_autocommit(next), 0);
    store.returnReadConnection(next);
    EXPECT_EQ(idleReadConnections(), 4u);
}

TEST_F(ReadPoolTest, CancellationStopsBeforeOrDuringTheQueryOnPoolAndFallbackAlike) {
    for (bool pool : {true, false}) {
        SCOPED_TRACE(pool ? "pool" : "write connection");
        tr::history::testing::setReadConnectionVfs(pool ? "" : "no-such-vfs");
        store_.reset();
        auto& store = open();

        // Already cancelled: no connection is taken and the body never runs.
        bool ran = false;
        EXPECT_THROW(store.withConsistentRead([] { return true; }, [&](sqlite3*) { ran = true; }),
                     HistoryQueryCancelled);
        EXPECT_FALSE(ran);
        EXPECT_EQ(idleReadConnections(), pool ? 4u : 0u);

        // Cancelled while running: the step answers SQLITE_INTERRUPT. A store
        // body reports its code-2 error; a body that reads the interruption
        // as cancellation reports the cancellation kind.
        int probes = 0;
        auto cancelAfterThree = [&] { return ++probes > 3; };
        try {
            store.withConsistentRead(cancelAfterThree, [&](sqlite3* c) {
                Statement s = store.prepare(kLongQuery, c);
                const int rc = sqlite3_step(s.get());
                EXPECT_EQ(rc, SQLITE_INTERRUPT);
                if (rc != SQLITE_ROW) throw HistoryStoreError(store.makeError("read history head", c));
            });
            ADD_FAILURE() << "not interrupted";
        } catch (const HistoryStoreError& e) {
            EXPECT_EQ(e.error().code, 2);
            EXPECT_EQ(e.error().description, "Could not read history head: interrupted");
        }
        EXPECT_EQ(probes, 4);

        probes = 0;
        EXPECT_THROW(store.withConsistentRead(cancelAfterThree,
                                              [&](sqlite3* c) {
                                                  Statement s = store.prepare(kLongQuery, c);
                                                  if (sqlite3_step(s.get()) == SQLITE_INTERRUPT)
                                                      throw HistoryQueryCancelled();
                                              }),
                     HistoryQueryCancelled);

        // The probe is gone afterwards: the same query runs to its end.
        const std::string count = store.withConsistentRead(nullptr, [&](sqlite3* c) {
            Statement s = store.prepare(kLongQuery, c);
            EXPECT_EQ(sqlite3_step(s.get()), SQLITE_ROW);
            return columnText(s.get(), 0);
        });
        EXPECT_EQ(count, "2000000");
        EXPECT_EQ(idleReadConnections(), pool ? 4u : 0u);
    }
}

int cacheSize(sqlite3* c) {
    sqlite3_stmt* raw = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(c, "PRAGMA cache_size", -1, &raw, nullptr), SQLITE_OK);
    Statement s(raw);
    EXPECT_EQ(sqlite3_step(s.get()), SQLITE_ROW);
    return sqlite3_column_int(s.get(), 0);
}

TEST_F(ReadPoolTest, CachesAreBoundedAndIdleReadersAreClosedThenOpenedAgainOnDemand) {
    auto& store = open();
    EXPECT_EQ(cacheSize(store.writeConnection()), -SnapshotHistoryStore::kWriteCacheKiB);
    auto readersHaveTheirBound = [&] {
        std::vector<sqlite3*> taken;
        while (sqlite3* c = store.takeIdleReadConnection()) taken.push_back(c);
        EXPECT_EQ(taken.size(), 4u);
        for (sqlite3* c : taken) EXPECT_EQ(cacheSize(c), -SnapshotHistoryStore::kReadCacheKiB);
        for (sqlite3* c : taken) store.returnReadConnection(c);
    };
    readersHaveTheirBound();

    // Not idle long enough: kept. Idle past the bound: all closed.
    const auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(store.closeIdleReadConnections(now), 0u);
    EXPECT_EQ(store.openReadConnectionCount(), 4u);
    const auto later = now + SnapshotHistoryStore::kReadIdleClose + 1s;
    EXPECT_EQ(store.closeIdleReadConnections(later), 4u);
    EXPECT_EQ(store.openReadConnectionCount(), 0u);

    // The next read opens one reader, not the write connection, inside BEGIN.
    const auto [connection, autocommit] = store.withConsistentRead(
        nullptr, [&](sqlite3* c) { return std::make_pair(c, sqlite3_get_autocommit(c) != 0); });
    EXPECT_NE(connection, store.writeConnection());
    EXPECT_FALSE(autocommit);
    EXPECT_EQ(store.openReadConnectionCount(), 1u);
    // A reader in use is never closed; the pool grows back to its size.
    sqlite3* held = store.checkoutReadConnection();
    EXPECT_EQ(store.closeIdleReadConnections(later + 1h), 0u);
    store.returnReadConnection(held);
    readersHaveTheirBound();
    EXPECT_EQ(store.openReadConnectionCount(), 4u);
}

// At the end of an index run the readers it used hold its pages until their
// idle close: the release at the end closes the idle ones at once.
TEST_F(ReadPoolTest, ReleaseAfterWorkClosesIdleReadersAtOnceButNotOneInUse) {
    auto& store = open();
    std::vector<sqlite3*> taken;
    while (sqlite3* c = store.takeIdleReadConnection()) taken.push_back(c);
    ASSERT_EQ(taken.size(), 4u);
    sqlite3* held = taken.back();
    taken.pop_back();
    for (sqlite3* c : taken) store.returnReadConnection(c);

    store.releaseMemoryAfterWork();
    EXPECT_EQ(store.openReadConnectionCount(), 1u);
    store.returnReadConnection(held);
    store.releaseMemoryAfterWork();
    EXPECT_EQ(store.openReadConnectionCount(), 0u);
    // Reads still go through a reader, opened again.
    EXPECT_NE(store.withConsistentRead(nullptr, [](sqlite3* c) { return c; }), store.writeConnection());
}

TEST_F(ReadPoolTest, ConnectionsThatCannotLeaveTheirTransactionAreDiscardedAndTheLastWakesWaiters) {
    auto& store = open();
    std::vector<sqlite3*> taken;
    for (int i = 0; i < 4; ++i) {
        sqlite3* c = store.checkoutReadConnection();
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(sqlite3_exec(c, "BEGIN; SELECT count(*) FROM volumes;", nullptr, nullptr, nullptr), SQLITE_OK);
        taken.push_back(c);
    }
    std::promise<void> entered;
    auto waiter = std::async(std::launch::async, [&] {
        return store.withConsistentRead(nullptr, [&](sqlite3* c) {
            return std::make_pair(c, sqlite3_get_autocommit(c) != 0);
        });
    });
    EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);

    tr::history::testing::setReadRollbackSkipped(true);
    for (size_t i = 0; i < taken.size(); ++i) {
        store.returnReadConnection(taken[i]);
        EXPECT_EQ(store.openReadConnectionCount(), 3 - i);
        if (i < 3) {
            EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
        }
    }
    const auto [connection, autocommit] = waiter.get();
    EXPECT_EQ(connection, store.writeConnection());
    EXPECT_TRUE(autocommit);  // no BEGIN on the write connection
    EXPECT_EQ(store.checkoutReadConnection(), nullptr);

    const std::string log = logText();
    size_t lines = 0;
    for (size_t at = 0; (at = log.find("history: discarded a read connection that could not leave its transaction",
                                      at)) != std::string::npos;
         ++at)
        ++lines;
    EXPECT_EQ(lines, 4u);
    EXPECT_NE(log.find("[ERROR]"), std::string::npos);
}

// What a read fills a cache with stays true while the store counts no
// commit since the count the read noted before it began: a read counts
// none (on a reader, nested, or on the write connection without a pool), a
// commit made while a read is under way is counted after that read's note,
// and a read nested in another has the outer read's note.
TEST_F(ReadPoolTest, AReadNotesTheCommitsBeforeItAndACommitDuringItIsCountedAfter) {
    for (bool pool : {true, false}) {
        SCOPED_TRACE(pool ? "pooled readers" : "the write connection");
        store_.reset();
        tr::history::testing::setReadConnectionVfs(pool ? "" : "no-such-vfs");
        auto& store = open();
        const auto before = store.commitsSoFar();
        ASSERT_TRUE(before);
        EXPECT_EQ(store.commitsBeforeThisRead(), std::nullopt) << "outside any read";
        store.withConsistentRead(nullptr, [&](sqlite3* c) {
            EXPECT_EQ(store.commitsBeforeThisRead(), before);
            Statement s = store.prepare("SELECT count(*) FROM history_meta", c);
            EXPECT_EQ(sqlite3_step(s.get()), SQLITE_ROW);
            store.withConsistentRead(nullptr, [&](sqlite3*) { EXPECT_EQ(store.commitsBeforeThisRead(), before); });
        });
        EXPECT_EQ(store.commitsSoFar(), before) << "reads count no commit";
        if (!pool) continue;  // there a read holds every writer out
        store.withConsistentRead(nullptr, [&](sqlite3* c) {
            Statement s = store.prepare("SELECT count(*) FROM history_meta", c);
            ASSERT_EQ(sqlite3_step(s.get()), SQLITE_ROW);
            const int rowsSeen = sqlite3_column_int(s.get(), 0);
            s.reset();
            std::thread([&] { sql("INSERT INTO history_meta(key,value) VALUES('written-during-a-read','1')"); })
                .join();
            // The read still sees the file as it began; the count has moved.
            Statement again = store.prepare("SELECT count(*) FROM history_meta", c);
            ASSERT_EQ(sqlite3_step(again.get()), SQLITE_ROW);
            EXPECT_EQ(sqlite3_column_int(again.get(), 0), rowsSeen);
            EXPECT_EQ(store.commitsBeforeThisRead(), before);
            EXPECT_NE(store.commitsSoFar(), store.commitsBeforeThisRead());
        });
        const auto after = store.commitsSoFar();
        ASSERT_TRUE(after);
        EXPECT_GT(*after, *before);
        store.withConsistentRead(nullptr, [&](sqlite3*) { EXPECT_EQ(store.commitsBeforeThisRead(), after); });
    }
}

TEST_F(ReadPoolTest, WithoutAnyReadConnectionReadsUseTheWriteConnectionWithoutBegin) {
    tr::history::testing::setReadConnectionVfs("no-such-vfs");
    auto& store = open();
    EXPECT_EQ(store.openReadConnectionCount(), 0u);
    EXPECT_EQ(store.checkoutReadConnection(), nullptr);
    EXPECT_EQ(store.takeIdleReadConnection(), nullptr);
    const auto [connection, autocommit] = store.withConsistentRead(
        nullptr, [&](sqlite3* c) { return std::make_pair(c, sqlite3_get_autocommit(c) != 0); });
    EXPECT_EQ(connection, store.writeConnection());
    EXPECT_TRUE(autocommit);

    const std::string log = logText();
    const std::string warning = "history: read pool unavailable; reads will use the main connection";
    const auto first = log.find(warning);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(warning, first + 1), std::string::npos);
    EXPECT_NE(log.find("[WARN ]"), std::string::npos);
}

}  // namespace
}  // namespace tr::history::testing
