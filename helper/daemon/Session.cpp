#include "helper/daemon/Session.hpp"

namespace tr::daemon {

bool Session::send(const xpc::Reply& reply) {
    if (!isOpen()) return false;
    return connection_->send(reply).ok();
}

bool Session::push(const xpc::Event& event) {
    if (!isOpen()) return false;
    return connection_->send(event).ok();
}

void Session::close() {
    open_.store(false);
    connection_->shutdown();
}

}  // namespace tr::daemon
