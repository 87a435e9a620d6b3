#include "http/asio_names.h"
#include "http/tunnels.h"

#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

namespace qel::http {

namespace {

struct Entry {
    std::string peer;
    asio::any_io_executor loop;
    std::weak_ptr<Conn> client;
    std::weak_ptr<UpConn> up;
};

}  // namespace

struct TunnelSet::Impl {
    explicit Impl(std::function<bool(std::string_view)> p) : pick(std::move(p)) {}
    const std::function<bool(std::string_view)> pick;
    // The tunnels of all loops register here. revoke() counts its
    // revocation under it too, so a tunnel that registers either is listed
    // before the revocation picks from the list or sees its count after.
    std::mutex mu;
    std::uint64_t lastId = 0;
    std::unordered_map<std::uint64_t, Entry> open;
};

TunnelSet::TunnelSet(std::function<bool(std::string_view)> pick) : impl_(std::make_unique<Impl>(std::move(pick))) {}
TunnelSet::~TunnelSet() = default;

int TunnelSet::revoke() {
    std::vector<Entry> chosen;
    {
        std::lock_guard lock(impl_->mu);
        revocations_.fetch_add(1, std::memory_order_release);
        for (const auto& [id, e] : impl_->open)
            if (impl_->pick(e.peer)) chosen.push_back(e);
    }
    for (Entry& e : chosen) {
        // The sockets belong to their loop; shutting them down there ends
        // both pumps, which then close them.
        asio::post(e.loop, [client = e.client, up = e.up] {
            boost::system::error_code ignored;
            if (auto c = client.lock()) c->sock.shutdown(tcp::socket::shutdown_both, ignored);
            if (auto u = up.lock()) u->sock.shutdown(tcp::socket::shutdown_both, ignored);
        });
    }
    return static_cast<int>(chosen.size());
}

TunnelRegistration::TunnelRegistration(Conn& client, const std::shared_ptr<UpConn>& up)
    : set_(client.options->tunnels) {
    if (!set_) return;
    auto& impl = set_->impl();
    std::lock_guard lock(impl.mu);
    // Its request was admitted under access revoked since: nothing is
    // listed, and the caller lets nothing through.
    if (set_->revocations() != client.req().tunnelRevocations && impl.pick(client.peer)) return;
    id_ = ++impl.lastId;
    impl.open.emplace(id_, Entry{client.peer, client.sock.get_executor(), client.weak_from_this(), up});
}

TunnelRegistration::~TunnelRegistration() {
    if (!set_ || id_ == 0) return;
    auto& impl = set_->impl();
    std::lock_guard lock(impl.mu);
    impl.open.erase(id_);
}

}  // namespace qel::http
