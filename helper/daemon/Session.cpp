#include "helper/daemon/Session.hpp"

#include "helper/log/DaemonMessages.hpp"
#include "helper/log/HelperLog.hpp"

namespace tr::daemon {

Session::~Session() {
    {
        std::lock_guard lock(outLock_);
        stopping_ = true;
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
    } else if (const size_t waiting = outQueuedBytes_ - (writerBusy_ ? 0 : outQueue_.front().size());
               waiting > 0 && waiting + frame->size() > kOutgoingQueueBytes) {
        // The frame being written does not count, and one frame of any size
        // may wait behind it: a large reply alone never closes a session.
        lock.unlock();
        HelperLog::warn(HelperLog::daemon::outgoingQueueFull(peer_.pid, kOutgoingQueueBytes));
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
                HelperLog::error(HelperLog::daemon::connectionFailed(peer_.pid, HelperLog::currentExceptionText()));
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
        // Waits for the peer within the socket's send timeout; only this
        // session is held up meanwhile.
        const bool ok = connection_->sendRaw(std::string_view(frame).substr(from)).ok();
        lock.lock();
        writerBusy_ = false;
        if (!ok) {
            outQueue_.clear();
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
