/*
 * Turns a pushed event into one typed call on the receiver. The event's name selects a branch,
 * which reads its arguments by position through Args and calls the receiver only if every read
 * succeeded. A bad argument therefore never leads to a partial call.
 */
#include "shared/client/EventDispatch.hpp"

#include <cstdint>

#include "shared/protocol/Selectors.hpp"

namespace tr::client {
namespace {

using nlohmann::json;

// Reads the arguments of an event by the kinds the selector table gives.
class Args {
public:
    // Keeps a reference, so the JSON must outlive this reader.
    explicit Args(const json& a) : a_(a) {}
    // Once false it stays false, so a branch can read all its arguments and test once at the end.
    bool ok = true;

    std::string text(size_t i) {
        if (i < a_.size() && a_[i].is_null()) return {};  // an absent optional text
        if (i >= a_.size() || !a_[i].is_string()) return fail<std::string>();
        return a_[i].get<std::string>();
    }
    protocol::Data data(size_t i) {
        std::string t = text(i);
        // Also stops after an earlier argument failed, so nothing is decoded for an event that
        // will be dropped.
        if (!ok) return {};
        auto bytes = xpc::base64Decode(t);
        if (!bytes) return fail<protocol::Data>();
        return protocol::Data{std::move(*bytes)};
    }
    uint64_t u64(size_t i) {
        // Strict about the kind: -1 or 1.0 fails here instead of being converted.
        if (i >= a_.size() || !a_[i].is_number_unsigned()) return fail<uint64_t>();
        return a_[i].get<uint64_t>();
    }
    int64_t i64(size_t i) {
        if (i >= a_.size() || !a_[i].is_number_integer()) return fail<int64_t>();
        // An unsigned value above INT64_MAX would change on conversion: 9223372036854775807
        // passes, 9223372036854775808 fails.
        if (a_[i].is_number_unsigned() && a_[i].get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
            return fail<int64_t>();
        return a_[i].get<int64_t>();
    }

private:
    template <class T>
    T fail() {
        ok = false;
        return T{};
    }
    const json& a_;
};

}  // namespace

bool dispatchClientEvent(protocol::TessaruneClientProtocol& r, const xpc::Event& event) {
    namespace sel = protocol::sel;
    const std::string& e = event.event;
    Args a(event.args);
    if (e == sel::freeSpaceUpdate) {
        auto d = a.data(0);
        if (a.ok) r.freeSpaceUpdate(std::move(d));
    } else if (e == sel::scheduleEvent) {
        // Declarators are evaluated left to right; as arguments of the call itself, the reads
        // would have no fixed order.
        auto v = a.text(0), c = a.text(1), ev = a.text(2), m = a.text(3);
        if (a.ok) r.scheduleEvent(std::move(v), std::move(c), std::move(ev), std::move(m));
    } else if (e == sel::indexProgress) {
        auto v = a.text(0);
        auto x = a.u64(1);
        auto p = a.text(2);
        auto n = a.i64(3);
        if (a.ok) r.indexProgress(std::move(v), x, std::move(p), n);
    } else if (e == sel::snapshotSizesUpdate) {
        auto v = a.text(0);
        auto d = a.data(1);
        if (a.ok) r.snapshotSizesUpdate(std::move(v), std::move(d));
    } else if (e == sel::monitorAlarm) {
        auto v = a.text(0), n = a.text(1), root = a.text(2);
        auto count = a.i64(3), window = a.i64(4);
        auto snap = a.text(5), err = a.text(6);
        if (a.ok) r.monitorAlarm(std::move(v), std::move(n), std::move(root), count, window, std::move(snap), std::move(err));
    } else if (e == sel::snapshotsChanged) {
        auto v = a.text(0);
        if (a.ok) r.snapshotsChanged(std::move(v));
    } else if (e == sel::notificationPosted) {
        auto d = a.data(0);
        if (a.ok) r.notificationPosted(std::move(d));
    } else {
        return false;
    }
    return a.ok;
}

}  // namespace tr::client
