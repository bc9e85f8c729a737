#include "helper/daemon/Session.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "helper/log/DaemonMessages.hpp"
#include "helper/log/HelperLog.hpp"
#include "helper/log/LineLimiter.hpp"

namespace tr::daemon {

namespace {

// Bytes of replies that each uid's sessions hold together, in three
// shares: `large` holds the frames being written, each session's lone
// frame waiting behind one and every large reply, `behind` every other
// frame that waits behind a frame being written, `working` the replies
// being built and encoded. The users' together are bounded too, so what
// is left of the helper's memory stays for root and administrators.
class OutgoingAccount {
public:
    // Adds `bytes` to the uid's share; false, adding nothing, when a frame
    // behind others would take that share past its bound, or when a lone
    // one comes while the uid holds the large share already (replies in
    // work included).
    bool charge(uid_t uid, size_t bytes, bool lone) {
        if (bytes == 0) return true;
        std::lock_guard lock(mutex_);
        auto& held = held_[uid];
        if (lone ? held.total() >= Session::kLoneFrameBytesPerUser
                 : held.behind + bytes > Session::kOutgoingQueueBytesPerUser) {
            if (held.total() == 0) held_.erase(uid);
            return false;
        }
        (lone ? held.large : held.behind) += bytes;
        users_ += bytes;
        return true;
    }
    void discharge(uid_t uid, size_t bytes, bool lone) { give(uid, bytes, lone ? &Held::large : &Held::behind); }
    // A reply of `bytes` begins to be built: false, adding nothing, when it
    // is not small and would take the uid past its share, or all users
    // past theirs, unless the uid holds nothing. A frame already made is
    // never refused for what other users hold: an honest reader's session
    // would close.
    bool beginWork(uid_t uid, size_t bytes) {
        std::lock_guard lock(mutex_);
        auto& held = held_[uid];
        if (bytes >= Session::kSmallReplyBytes && !fitsLocked(held, bytes)) return false;
        held.working += bytes;
        users_ += bytes;
        if (held.total() == 0) held_.erase(uid);
        return true;
    }
    void endWork(uid_t uid, size_t bytes) { give(uid, bytes, &Held::working); }
    // Whether a reply could begin now; with `room`, whether that much of
    // the uid's share, and of all users', is still free.
    bool mayBegin(uid_t uid, size_t room) {
        std::lock_guard lock(mutex_);
        const auto it = held_.find(uid);
        if (it == held_.end()) return true;
        return room == 0 ? roomLocked(it->second) : fitsLocked(it->second, room);
    }
    // A frame that waited behind others is now the one being written: it
    // no longer keeps the uid's other frames from waiting.
    void startWriting(uid_t uid, size_t bytes) {
        std::lock_guard lock(mutex_);
        const auto it = held_.find(uid);
        if (it == held_.end()) return;
        const size_t moved = std::min(it->second.behind, bytes);
        it->second.behind -= moved;
        it->second.large += moved;
    }

private:
    struct Held {
        size_t large = 0;
        size_t behind = 0;
        size_t working = 0;
        size_t total() const { return large + behind + working; }
    };
    // A uid that holds nothing always fits.
    bool fitsLocked(const Held& held, size_t bytes) const {
        return held.total() == 0 || (held.total() + bytes <= Session::kLoneFrameBytesPerUser &&
                                     users_ + bytes <= Session::kReplyBytesOfAllUsers);
    }
    bool roomLocked(const Held& held) const {
        return held.total() == 0 ||
               (held.total() < Session::kLoneFrameBytesPerUser && users_ < Session::kReplyBytesOfAllUsers);
    }
    void give(uid_t uid, size_t bytes, size_t Held::*share) {
        if (bytes == 0) return;
        std::lock_guard lock(mutex_);
        const auto it = held_.find(uid);
        if (it == held_.end()) return;
        const size_t given = std::min(it->second.*share, bytes);
        it->second.*share -= given;
        users_ -= std::min(users_, given);
        if (it->second.total() == 0) held_.erase(it);
    }
    std::mutex mutex_;
    std::unordered_map<uid_t, Held> held_;
    size_t users_ = 0;   // every uid's bytes together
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
        dropQueued();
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

bool Session::budgeted() const { return !peer_.isRootOrAdministrator(); }

void Session::dropQueued() {
    for (const auto& waiting : outQueue_)
        if (budgeted()) outgoingAccount().discharge(peer_.uid, waiting.frame.size(), waiting.lone);
    outQueue_.clear();
    outQueuedBytes_ = 0;
}

bool Session::sendFrame(std::optional<std::string> frame) {
    if (!isOpen()) return false;
    if (!frame) {
        close();  // the peer could never have taken it whole
        return false;
    }
    std::unique_lock lock(outLock_);
    if (stopping_ || !isOpen()) return false;
    // Counted with the uid's large frames: nothing of this session waits
    // besides the frame being written, or it is a large reply.
    bool lone = true;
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
    } else if (const size_t waiting = outQueuedBytes_ - (writerBusy_ ? 0 : outQueue_.front().frame.size());
               waiting > 0) {
        lone = frame->size() >= kSmallReplyBytes;
        // The frame being written does not count, nor the largest one
        // waiting, wherever it stands: two large replies never close a
        // session, also when a push came between them.
        size_t largest = frame->size();
        for (size_t i = writerBusy_ ? 0 : 1; i < outQueue_.size(); ++i)
            largest = std::max(largest, outQueue_[i].frame.size());
        if (waiting + frame->size() - largest > kOutgoingQueueBytes) {
            lock.unlock();
            limitedLine(LineKind::sessionQueue, peer_.uid, msg::outgoingQueueFull(peer_.pid, kOutgoingQueueBytes),
                        false);
            close();
            return false;
        }
    }
    if (budgeted() && !outgoingAccount().charge(peer_.uid, frame->size(), lone)) {
        lock.unlock();
        limitedLine(LineKind::userQueue, peer_.uid,
                    msg::outgoingQueueFullForUser(peer_.pid, peer_.uid, kOutgoingQueueBytesPerUser), false);
        close();
        return false;
    }
    outQueuedBytes_ += frame->size();
    outQueue_.push_back({std::move(*frame), lone});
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
        Outgoing next = std::move(outQueue_.front());
        const size_t from = outFrontSent_;
        outQueue_.pop_front();
        outQueuedBytes_ -= next.frame.size();
        outFrontSent_ = 0;
        writerBusy_ = true;
        if (budgeted() && !next.lone) outgoingAccount().startWriting(peer_.uid, next.frame.size());
        lock.unlock();
        bool ok = false;
        {
            // The frame stays in the uid's account while it is held here,
            // however the send ends.
            const struct Charged {
                uid_t uid;
                size_t bytes;
                bool held;
                ~Charged() {
                    if (held) outgoingAccount().discharge(uid, bytes, true);
                }
            } charged{peer_.uid, next.frame.size(), budgeted()};
            // Waits for the peer up to the frame's deadline; only this
            // session is held up meanwhile.
            ok = connection_->sendBy(std::string_view(next.frame).substr(from),
                                     std::chrono::steady_clock::now() + frameSendDeadline_)
                     .ok();
        }
        lock.lock();
        writerBusy_ = false;
        if (!ok) {
            dropQueued();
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

Session::ReplyWork& Session::ReplyWork::operator=(ReplyWork&& other) noexcept {
    if (this != &other) {
        release();
        uid_ = other.uid_;
        bytes_ = std::exchange(other.bytes_, 0);
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

void Session::ReplyWork::release() {
    if (std::exchange(held_, false)) outgoingAccount().endWork(uid_, std::exchange(bytes_, 0));
}

std::optional<Session::ReplyWork> Session::beginReplyWork(size_t bytes) const {
    if (!budgeted()) return ReplyWork();
    if (!outgoingAccount().beginWork(peer_.uid, bytes)) return std::nullopt;
    ReplyWork work;
    work.uid_ = peer_.uid;
    work.bytes_ = bytes;
    work.held_ = true;
    return work;
}

bool Session::mayBeginReply(size_t room) const {
    return !budgeted() || outgoingAccount().mayBegin(peer_.uid, room);
}

std::string Session::replyBytesRefusal() {
    return fmt::format("Too many answers wait to be read or are being made ({} MiB of yours, or {} MiB of all "
                       "users together). Try again in a moment.",
                       kLoneFrameBytesPerUser >> 20, kReplyBytesOfAllUsers >> 20);
}

void Session::close() {
    open_.store(false);
    connection_->shutdown();
}

}  // namespace tr::daemon
