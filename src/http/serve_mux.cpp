// The control routes' table: exact paths, any method. Routes may be added
// while requests are being served, so lookups and additions share a lock.
#include <shared_mutex>
#include <unordered_map>

#include "http/handler.h"

namespace qel::http {

struct ServeMux::Impl {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, std::shared_ptr<const Handler>> routes;
};

ServeMux::ServeMux() : impl_(std::make_unique<Impl>()) {}
ServeMux::~ServeMux() = default;

void ServeMux::handle(std::string path, Handler h) {
    auto entry = std::make_shared<const Handler>(std::move(h));
    std::unique_lock lock(impl_->mu);
    impl_->routes[std::move(path)] = std::move(entry);
}

void ServeMux::serve(ResponseWriter& w, Request& r) const {
    std::shared_ptr<const Handler> h;
    {
        std::shared_lock lock(impl_->mu);
        if (auto it = impl_->routes.find(r.path); it != impl_->routes.end()) h = it->second;
    }
    // Called outside the lock: a route may itself add routes.
    if (h && *h)
        (*h)(w, r);
    else
        plainError(w, 404, "404 page not found");
}

}  // namespace qel::http
