#include "helper/daemon/Session.hpp"

#include <algorithm>
#include <unordered_map>

#include "helper/log/DaemonMessages.hpp"
#include "helper/log/HelperLog.hpp"
#include "helper/log/LineLimiter.hpp"

namespace tr::daemon {

namespace {

// Bytes waiting in the outgoing queues of each uid's sessions together.
class OutgoingAccount {
public:
    // Adds `bytes` to the uid's account; false, adding nothing, when that
    // would pass the bound, or for a `lone` frame (one that may pass a
    // session's own bound) when the uid holds its lone frames' share already.
    bool charge(uid_t uid, size_t bytes, bool lone) {
        if (uid == 0 || bytes == 0) return true;
        std::lock_guard lock(mutex_);
        auto& held = held_[uid];
        if (lone ? held >= Session::kLoneFrameBytesPerUser : held + bytes > Session::kOutgoingQueueBytesPerUser) {
            if (held == 0) held_.erase(uid);
            return false;
        }
        held += bytes;
        return true;
    }
    void discharge(uid_t uid, size_t bytes) {
        if (uid == 0 || bytes == 0) return;
        std::lock_guard lock(mutex_);
        const auto it = held_.find(uid);
        if (it == held_.end()) return;
        it->second -= std::min(it->second, bytes);
        if (it->second == 0) held_.erase(it);
    }

private:
    std::mutex mutex_;
    std::unordered_map<uid_t, size_t> held_;
};

OutgoingAccount& outgoingAccount() {
    static auto* account = new OutgoingAccount();
    return *account;
}

namespace msg = HelperLog::daemon;

// A peer that does not read, or breaks the writer, can open connection
// after connection to do it again: each kind of such line at most once a
// second per uid.
enum class LineKind { sessionQueue, userQueue, writer };
void limitedLine(LineKind kind, uid_t uid, std::string line, bool isError) {
    static auto* limiters = new HelperLog::LineLimiter[3];
    auto limited = limiters[static_cast<int>(kind)].line(uid, std::move(line));
    if (!limited) return;
    if (isError) HelperLog::error(std::move(*limited));
    else HelperLog::warn(std::move(*limited));
}

}  // namespace

Session::~Session() {
    {
        std::lock_guard lock(outLock_);
        stopping_ = true;
        outgoingAccount().discharge(peer_.uid, outQueuedBytes_);
        outQueuedBytes_ = 0;
    }
    outReady_.notify_all();
    // The writer never owns the session, so this never runs on its thread.
    // A send it is blocked in ends with the connection.
    if (writer_.joinable()) {
        connection_->shutdown();
        writer_.join();
    }
}

bool Session::send(const xpc::Reply& reply) { return enqueue(xpc::toJSON(reply)); }

bool Session::push(const xpc::Event& event) { return enqueue(xpc::toJSON(event)); }

bool Session::enqueue(const nlohmann::json& message) {
    if (!isOpen()) return false;
    return sendFrame(xpc::encodeFrame(message));
}

bool Session::sendFrame(std::optional<std::string> frame) {
    if (!isOpen()) return false;
    if (!frame) {
        close();  // the peer could never have taken it whole
        return false;
    }
    std::unique_lock lock(outLock_);
    if (stopping_ || !isOpen()) return false;
    bool alone = true;  // nothing of this session waits besides the frame being written
    if (outQueue_.empty() && !writerBusy_) {
        // Nothing ahead of it: the socket usually takes the frame at once.
        auto sent = connection_->sendAvailable(*frame);
        if (!sent.ok()) {
            lock.unlock();
            close();
            return false;
        }
        if (*sent == frame->size()) return true;
        outFrontSent_ = *sent;
    } else if (const size_t waiting = outQueuedBytes_ - (writerBusy_ ? 0 : outQueue_.front().size()); waiting > 0) {
        alone = false;
        // The frame being written does not count, and one frame of any size
        // may wait behind it: a large reply alone never closes a session.
        if (waiting + frame->size() > kOutgoingQueueBytes) {
            lock.unlock();
            limitedLine(LineKind::sessionQueue, peer_.uid, msg::outgoingQueueFull(peer_.pid, kOutgoingQueueBytes),
                        false);
            close();
            return false;
        }
    }
    if (!outgoingAccount().charge(peer_.uid, frame->size(), alone)) {
        lock.unlock();
        limitedLine(LineKind::userQueue, peer_.uid,
                    msg::outgoingQueueFullForUser(peer_.pid, peer_.uid, kOutgoingQueueBytesPerUser), false);
        close();
        return false;
    }
    outQueuedBytes_ += frame->size();
    outQueue_.push_back(std::move(*frame));
    if (!writer_.joinable())
        writer_ = std::thread([this] {
            // Last resort: a failure while writing ends this session only.
            try {
                writerLoop();
            } catch (...) {
                limitedLine(LineKind::writer, peer_.uid,
                            msg::connectionFailed(peer_.pid, HelperLog::currentExceptionText()), true);
                close();
            }
        });
    lock.unlock();
    outReady_.notify_one();
    return true;
}

void Session::writerLoop() {
    std::unique_lock lock(outLock_);
    for (;;) {
        outReady_.wait(lock, [&] { return stopping_ || !outQueue_.empty(); });
        if (stopping_) return;
        std::string frame = std::move(outQueue_.front());
        const size_t from = outFrontSent_;
        outQueue_.pop_front();
        outQueuedBytes_ -= frame.size();
        outFrontSent_ = 0;
        writerBusy_ = true;
        lock.unlock();
        bool ok = false;
        {
            // The frame stays in the uid's account while it is held here,
            // however the send ends.
            const struct Charged {
                uid_t uid;
                size_t bytes;
                ~Charged() { outgoingAccount().discharge(uid, bytes); }
            } charged{peer_.uid, frame.size()};
            // Waits for the peer up to the frame's deadline; only this
            // session is held up meanwhile.
            ok = connection_->sendBy(std::string_view(frame).substr(from),
                                     std::chrono::steady_clock::now() + frameSendDeadline_)
                     .ok();
        }
        lock.lock();
        writerBusy_ = false;
        if (!ok) {
            outQueue_.clear();
            outgoingAccount().discharge(peer_.uid, outQueuedBytes_);
            outQueuedBytes_ = 0;
            lock.unlock();
            close();
            lock.lock();
        }
    }
}

size_t Session::queuedBytesForTesting() const {
    std::lock_guard lock(outLock_);
    return outQueuedBytes_;
}

void Session::close() {
    open_.store(false);
    connection_->shutdown();
}

}  // namespace tr::daemon
