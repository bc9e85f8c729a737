#include "helper/daemon/Session.hpp"

namespace tr::daemon {

bool Session::send(const xpc::Reply& reply) {
    if (!isOpen()) return false;
    if (connection_->send(reply).ok()) return true;
    close();  // a peer that cannot take a frame has gone, or stopped reading
    return false;
}

bool Session::push(const xpc::Event& event) {
    if (!isOpen()) return false;
    if (connection_->send(event).ok()) return true;
    close();
    return false;
}

void Session::close() {
    open_.store(false);
    connection_->shutdown();
}

}  // namespace tr::daemon
